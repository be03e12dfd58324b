/*
 * Lists a disk's snapshots in the descriptor's order, each with its image files. The snapshot that
 * the given path leads to is worked out once, and each entry is then compared with it. Image files
 * are only measured, so one that cannot be opened is still listed.
 */
#include "manage/snapshot_list.h"

#include <memory>

#include "common/file_io.h"
#include "common/guid.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "manage/bundle_descriptor.h"

namespace lumo {

namespace {

// On failure `*bytes` keeps the caller's value.
bool LengthOf(const WCHAR* path, uint64_t* bytes) {
  ScopedHandle file(OpenForShare(path, SharePolicy::kReaderBesideWriter));
  LARGE_INTEGER size;
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) return false;
  *bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

// The snapshot opening `path` reaches: the one an image file's name
// carries, else the newest, as the descriptor strategy chooses.
std::string OpenedGuid(const WCHAR* path, const BundleDescriptor& bundle) {
  WCHAR wide[kGuidBufferUnits] = {};
  if (SnapshotGuidOfImageName(path, wide)) {
    // UTF-8 needs at most three bytes per UTF-16 unit; a surrogate pair takes four for its two.
    char text[kGuidBufferUnits * 3] = {};
    WideToUtf8(text, sizeof text, wide);
    return text;
  }
  return bundle.ChainLength() == 0 ? std::string() : bundle.ChainGuid(bundle.ChainLength() - 1);
}

}  // namespace

bool ListSnapshots(const WCHAR* path, std::vector<SnapshotEntry>* out, std::string* problem) {
  out->clear();
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kRead, problem)) return false;
  const std::string opened = OpenedGuid(path, bundle);
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < bundle.ChainLength(); ++i) {
    bundle.value().snapshots.GetAt(i, &link);
    SnapshotEntry entry{link.guid, link.parentGuid, GuidEqual(link.guid, opened.c_str()), {}};
    for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
      tag_ParallelsDiskImageInfo info;
      // A storage may hold no image of this snapshot, so `images` can be shorter than the storage
      // count; each item carries its storage index.
      if (!bundle.ImageOf(s, link.guid, &info)) continue;
      SnapshotImageFile image{s, info.fileName, false, 0};
      std::unique_ptr<WCHAR[]> full = bundle.PathOf(info.fileName);
      // A null path leaves the image marked absent with length 0.
      image.present = full != nullptr && LengthOf(full.get(), &image.bytes);
      entry.images.push_back(image);
    }
    out->push_back(std::move(entry));
  }
  return true;
}

}  // namespace lumo
