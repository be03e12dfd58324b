/*
 * Compares two descriptors from the outside in and returns text naming the first difference, with
 * an empty string meaning equal at every level. Plain fields come first, then the storage and
 * snapshot lists, then the shot links. One list walker serves all lists and takes the record
 * comparison as a parameter, so each level puts its own name before the text from below: ": bytes"
 * grows into "storage 0: image 1: bytes".
 */
#include "tests/descriptor_difference.h"

#include <cstring>

namespace lumo_test {
namespace {

// Records are zero-filled before their fields are set, so their bytes compare.
template <typename T>
std::string BytesDifference(const T& a, const T& b) {
  // This compares padding and unused array space as well, so it depends on the zero-filling.
  return std::memcmp(&a, &b, sizeof a) == 0 ? "" : ": bytes";
}

// The first record at which the lists differ, named with `recordDifference`'s
// account of how.
template <typename T, typename RecordDifference>
std::string ListDifference(const CDynArray<T>& a, const CDynArray<T>& b, const std::string& what,
                           RecordDifference recordDifference) {
  // Equal counts make every index below valid in both lists.
  if (a.GetCount() != b.GetCount()) return what + " count";
  T x, y;
  for (int32_t i = 0; i < a.GetCount(); ++i) {
    a.GetAt(i, &x);
    b.GetAt(i, &y);
    const std::string how = recordDifference(x, y);
    if (!how.empty()) return what + " " + std::to_string(i) + how;
  }
  return {};
}

std::string StorageDifference(const tag_ParallelsDiskStorageData& a,
                              const tag_ParallelsDiskStorageData& b) {
  if (a.start != b.start || a.extent != b.extent || a.blockSize != b.blockSize) return ": fields";
  // Past this line both pointers are null or neither is, so testing `a` alone is enough.
  if ((a.images == nullptr) != (b.images == nullptr)) return ": image list in one only";
  if (a.images == nullptr) return {};
  const std::string images =
      ListDifference(*a.images, *b.images, "image", BytesDifference<tag_ParallelsDiskImageInfo>);
  return images.empty() ? "" : ": " + images;
}

}  // namespace

std::string DescriptorDifference(const DiskDescriptor& a, const DiskDescriptor& b) {
  if (a.totalSectors != b.totalSectors || a.cylinders != b.cylinders || a.heads != b.heads ||
      a.sectorsPerTrack != b.sectorsPerTrack || a.logicalSectorSize != b.logicalSectorSize ||
      a.physicalSectorSize != b.physicalSectorSize) {
    return "geometry";
  }
  if (a.uid != b.uid) return "uid";
  if (a.name != b.name) return "name";
  std::string difference = ListDifference(a.storages, b.storages, "storage", StorageDifference);
  if (difference.empty()) {
    difference = ListDifference(a.snapshots, b.snapshots, "snapshot",
                                BytesDifference<tag_ParallelsDiskSnapshots>);
  }
  // An earlier difference is kept, since only the first one is reported.
  if (difference.empty() && a.shotChildren != b.shotChildren) difference = "shot links";
  return difference;
}

}  // namespace lumo_test
