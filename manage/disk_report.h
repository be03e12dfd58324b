// What a person or a script wants to know of a disk beyond the
// disk-information record: its UID, where each storage lives and what it
// takes, the snapshot chain, whether it can be written and why not, and
// what looks wrong.
#ifndef ZARNLUMO_MANAGE_DISK_REPORT_H_
#define ZARNLUMO_MANAGE_DISK_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

struct StorageReport {
  uint64_t start;              // first sector
  uint64_t end;                // end sector, exclusive
  std::string image;           // UTF-8 path of the opened snapshot's image file
  std::string kind;            // "expanding", "plain", or "missing" (no image file)
  uint32_t blockSectors;       // 0 for a plain image
  uint64_t bytes;              // the image file's size
  bool inUse;                  // the header carries the in-use mark
  bool readOnly;               // the image refuses writes
  std::string readOnlyReason;  // why, in words after "the image file X"
};

struct SnapshotReport {
  std::string guid;
  std::string parent;
  bool opened;  // the snapshot the disk was opened at
  bool top;     // the newest snapshot, which new writes belong to
};

struct DiskReport {
  std::string uid;  // the descriptor's UID text; empty without a descriptor
  std::vector<StorageReport> storages;
  std::vector<SnapshotReport> chain;  // base first
  bool readOnly = false;
  std::string readOnlyReason;
  std::vector<std::string> warnings;  // one sentence each, with the way out where there is one
};

// Opens the disk at `path` (reading only) and describes it. False, with the
// error cell set, when it does not open.
bool DescribeDisk(const WCHAR* path, DiskReport* out);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_REPORT_H_
