// The first open strategy: DiskDescriptor.xml beside the path names the
// storages, their images and the snapshot chain.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "common/ascii.h"
#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/record_index.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_reader.h"
#include "disk/descriptor_file.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"

namespace {

// The Name text with ".hdd" behind it, cut to fit m_diskName, never inside
// a surrogate pair.
void SetDiskName(CLumoFile& disk, const std::string& text) {
  constexpr size_t kUnits = sizeof disk.m_diskName / sizeof(WCHAR);
  WCHAR wide[lumo::kNameTextBytes] = {};
  lumo::Utf8ToWide(wide, lumo::kNameTextBytes, text.c_str());
  const size_t suffixUnits = lumo::WideLength(lumo::kBundleSuffix);
  wide[lumo::WideCutLength(wide, lumo::WideLength(wide), kUnits - suffixUnits - 1)] = 0;
  lumo::WideCopy(disk.m_diskName, kUnits, wide);
  lumo::WideAppend(disk.m_diskName, kUnits, lumo::kBundleSuffix);
}

// The snapshot to open: the one an image-file path names, else the newest.
void ChooseSnapshot(CLumoFile& disk) {
  std::memset(disk.m_snapshotGuid, 0, sizeof disk.m_snapshotGuid);
  if (lumo::SnapshotGuidOfImageName(disk.m_path, disk.m_snapshotGuid)) return;
  tag_ParallelsDiskSnapshots newest;
  if (disk.m_snapshotList.GetAt(disk.m_snapshotList.GetCount() - 1, &newest) >= 0) {
    lumo::Utf8ToWide(disk.m_snapshotGuid, sizeof disk.m_snapshotGuid / sizeof(WCHAR), newest.guid);
  }
}

// Only a plain file name keeps an image inside the bundle directory: "..",
// separators and drive letters could make the disk read and write any file.
bool NamesFileInBundle(const tag_ParallelsDiskImageInfo& info) {
  WCHAR name[sizeof info.fileName] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName, info.fileName);
  return lumo::IsImageFileName(name);
}

// Whether a Shot of the descriptor names the opened snapshot as its parent:
// writing there would change what that child reads for blocks it does not
// hold. A "child" that is the snapshot itself, one of its ancestors on the
// chain or the null GUID closes a loop, and is no child.
bool OpenedSnapshotHasChild(const CLumoFile& disk, const DiskDescriptor& value) {
  char text[lumo::kGuidFieldBytes] = {};
  lumo::WideToUtf8(text, sizeof text, disk.m_snapshotGuid);
  const std::string opened = lumo::FoldedKey(text);
  std::unordered_set<std::string> loops = {opened, lumo::FoldedKey(lumo::kNullGuid)};
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < disk.m_snapshotList.GetCount(); ++i) {
    disk.m_snapshotList.GetAt(i, &link);
    if (lumo::FoldedKey(link.guid) == opened) break;
    loops.insert(lumo::FoldedKey(link.guid));
  }
  const auto children = value.shotChildren.equal_range(opened);
  for (auto child = children.first; child != children.second; ++child) {
    if (loops.count(child->second) == 0) return true;
  }
  return false;
}

// The image object of one storage for the chosen snapshot, set up (not
// opened); null when the storage holds no usable image of that snapshot.
std::unique_ptr<CLumoFileBase> SetUpImage(
    const CLumoFile& disk, const std::shared_ptr<const lumo::SnapshotIndex>& snapshots,
    const tag_ParallelsDiskStorageData& storage, WCHAR* path) {
  tag_ParallelsDiskImageInfo info = {};
  int32_t match = 0;
  for (; match < storage.images->GetCount(); ++match) {
    storage.images->GetAt(match, &info);
    WCHAR guid[sizeof info.guid] = {};
    lumo::Utf8ToWide(guid, sizeof info.guid, info.guid);
    if (lumo::WideEqualNoCase(guid, disk.m_snapshotGuid)) break;
  }
  if (match == storage.images->GetCount() || !NamesFileInBundle(info)) return nullptr;

  WCHAR name[sizeof info.fileName] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName, info.fileName);
  if (!lumo::ReplaceFileName(path, lumo::kPathUnits, name)) return nullptr;
  char parent[lumo::kGuidFieldBytes] = {};
  snapshots->FindParentGuid(info.guid, parent);

  auto image = std::make_unique<CLumoFileBase>();
  image->Setup(path, storage.start, storage.extent, static_cast<uint32_t>(storage.blockSize),
               disk.m_logicalSectorSize, parent, disk.OpensForReading() ? 0 : 1,
               INVALID_HANDLE_VALUE);
  // The disk's lists outlive its images, which are destroyed first.
  image->ShareRecords(storage.images, &disk.m_snapshotList, snapshots);
  if (info.type == IMAGE_PLAIN) image->DeclarePlain();
  if (disk.AcceptsExtensions()) image->AcceptExtensionsForReading();
  return image;
}

// Takes the parsed descriptor's fields and lists into the disk, then sets
// up one image object per storage that holds the chosen snapshot.
void Adopt(CLumoFile& disk, DiskDescriptor& value, WCHAR* path) {
  disk.m_totalSectors = value.totalSectors;
  disk.m_heads = value.heads;
  disk.m_sectorsPerTrack = value.sectorsPerTrack;
  disk.m_cylinders = value.cylinders;
  disk.m_logicalSectorSize = value.logicalSectorSize;
  disk.m_physicalSectorSize = value.physicalSectorSize;
  SetDiskName(disk, value.name);
  disk.m_storageList.Swap(value.storages);
  disk.m_snapshotList.Swap(value.snapshots);
  ChooseSnapshot(disk);
  if (OpenedSnapshotHasChild(disk, value)) disk.m_readOnly = 1;

  // One index for every storage's chain.
  const auto snapshots = std::make_shared<const lumo::SnapshotIndex>(disk.m_snapshotList);
  tag_ParallelsDiskStorageData storage;
  for (int32_t i = 0; i < disk.m_storageList.GetCount(); ++i) {
    disk.m_storageList.GetAt(i, &storage);
    if (storage.images == nullptr || storage.images->GetCount() == 0) continue;
    std::unique_ptr<CLumoFileBase> image = SetUpImage(disk, snapshots, storage, path);
    if (image == nullptr) continue;
    CLumoFileBase* owned = image.get();
    if (disk.m_imageList.Append(&owned) >= 0) (void)image.release();
  }
}

}  // namespace

int32_t CLumoFile::OpenFromDescriptor() {
  m_descriptorInUse = false;
  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
  if (!lumo::DescriptorPathBeside(m_path, path.get())) return 0;
  if (GetFileAttributesW(path.get()) == INVALID_FILE_ATTRIBUTES) return 0;

  lumo::ScopedHandle file(OpenDiskFile(path.get()));
  if (!file.valid()) {
    m_descriptorInUse = GetLastError() == ERROR_SHARING_VIOLATION;
    lumo::StoreError(m_descriptorInUse ? static_cast<int32_t>(ERROR_SHARING_VIOLATION)
                                       : ERR_OPEN_FAILED);
    return 0;
  }
  DiskDescriptor value;
  if (!lumo::ReadDescriptorFile(file.get(), &value)) {
    lumo::StoreError(ERR_OPEN_FAILED);
    return 0;
  }
  Adopt(*this, value, path.get());
  m_hFile = file.release();
  return 1;
}
