// The descriptor of a new disk, built from the storage list creation
// filled, and written beside the inner file.
#include <cstring>
#include <memory>
#include <string>

#include "common/disk_geometry.h"
#include "common/durable_file.h"
#include "common/error_cell.h"
#include "common/guid.h"
#include "common/path.h"
#include "create/disk_creation.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_writer.h"
#include "disk/descriptor_file.h"

int32_t CDiskCreation::WriteDescriptor() {
  DiskDescriptor value;
  if (!lumo::DiskNameOf(m_disk.m_path, &value.name)) return 0;
  const bool plain = m_disk.m_preallocate != 0;
  value.totalSectors = m_disk.m_totalSectors;
  value.sectorsPerTrack = lumo::SectorsPerTrackFor(plain);
  value.heads = m_disk.m_heads;
  value.cylinders = lumo::CylindersFor(m_disk.m_totalSectors, plain);
  value.logicalSectorSize = lumo::kDefaultSectorSize;
  value.physicalSectorSize = lumo::kDefaultSectorSize;
  char uid[lumo::kGuidTextLength + 1];
  lumo::FormatGuid(m_disk.m_uid, uid);
  value.uid = uid;
  tag_ParallelsDiskSnapshots base;
  std::memset(&base, 0, sizeof base);
  std::memcpy(base.parentGuid, lumo::kNullGuid, sizeof lumo::kNullGuid);
  std::memcpy(base.guid, lumo::kBaseSnapshotGuid, sizeof lumo::kBaseSnapshotGuid);
  if (value.snapshots.Append(&base) < 0) return 0;

  std::string text;
  {
    // The storage records stay the disk's: lent to the value only while it
    // is printed, and given back however printing ends.
    struct Lend {
      CDynArray<tag_ParallelsDiskStorageData>& a;
      CDynArray<tag_ParallelsDiskStorageData>& b;
      ~Lend() { a.Swap(b); }
    } lend{value.storages, m_disk.m_storageList};
    value.storages.Swap(m_disk.m_storageList);
    if (!PrintDescriptor(value, &text)) return 0;
  }

  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
  if (!lumo::DescriptorPathBeside(m_disk.m_path, path.get())) return 0;
  // A new document or the old one, whole, whatever stops the write; and a
  // descriptor not yet durable is no success.
  if (lumo::ReplaceFileDurably(path.get(), text) != lumo::Replaced::kDurable) {
    // A host must tell a full file system from a cancel.
    lumo::StoreLastSystemError();
    return 0;
  }
  return 1;
}
