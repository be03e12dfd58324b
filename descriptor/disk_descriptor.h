// What a "DiskDescriptor.xml" says of a disk, as plain records: the value
// the reader makes out of a document and the writer makes a document of.
#ifndef ZARNLUMO_DESCRIPTOR_DISK_DESCRIPTOR_H_
#define ZARNLUMO_DESCRIPTOR_DISK_DESCRIPTOR_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/dyn_array.h"
#include "common/records.h"

struct DiskDescriptor {
  DiskDescriptor() = default;
  DiskDescriptor(const DiskDescriptor&) = delete;
  DiskDescriptor& operator=(const DiskDescriptor&) = delete;
  ~DiskDescriptor() { FreeStorageRecords(&storages); }

  uint64_t totalSectors = 0;
  uint64_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectorsPerTrack = 0;
  uint32_t logicalSectorSize = 0;
  uint32_t physicalSectorSize = 0;
  std::string uid;   // the UID text
  std::string name;  // the Name text, UTF-8, without ".hdd"
  // Each record owns its image list. Read: End is the exclusive end sector.
  // Written: the extent is a length (as creation fills it), End is
  // start + extent.
  CDynArray<tag_ParallelsDiskStorageData> storages;
  // Read: the chain from the base snapshot to the newest one. Written: the
  // Shots in order.
  CDynArray<tag_ParallelsDiskSnapshots> snapshots;
  // Read: every Shot with both texts, ParentGUID to GUID, both case-folded
  // (lumo::FoldedKey), whether or not the Shot is on the chain.
  std::unordered_multimap<std::string, std::string> shotChildren;
};

#endif  // ZARNLUMO_DESCRIPTOR_DISK_DESCRIPTOR_H_
