// Creating a new disk at a disk object's path: the inner file, one image
// file per piece, and the descriptor. The disk object carries the creation's
// parameters (size, preallocation, split, UID) and its storage list; this
// object does the writing.
#ifndef ZARNLUMO_CREATE_DISK_CREATION_H_
#define ZARNLUMO_CREATE_DISK_CREATION_H_

#include <cstdint>

#include "ZarnLumo.h"
#include "disk/lumo_file.h"

class CDiskCreation {
 public:
  // `disk` outlives this object.
  explicit CDiskCreation(CLumoFile& disk) : m_disk(disk) {}
  CDiskCreation(const CDiskCreation&) = delete;
  CDiskCreation& operator=(const CDiskCreation&) = delete;

  // 1 when the inner file, every image file and the descriptor were written.
  int32_t CreateDisk(ProgressCallback progress);
  // Writes piece `index` of `sectors` and records it in the storage list.
  int32_t CreateImageFile(uint32_t index, uint64_t sectors, ProgressCallback progress);
  // Writes DiskDescriptor.xml beside the disk's path for a new disk of the
  // storage list (records as creation fills them), replacing any earlier
  // one durably.
  int32_t WriteDescriptor();

 private:
  CLumoFile& m_disk;
};

#endif  // ZARNLUMO_CREATE_DISK_CREATION_H_
