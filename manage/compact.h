// Giving back the space of a disk's images without changing what any
// snapshot reads.
#ifndef ZARNLUMO_MANAGE_COMPACT_H_
#define ZARNLUMO_MANAGE_COMPACT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

struct CompactReport {
  uint32_t images = 0;         // expanding images looked at
  uint64_t bytesBefore = 0;    // their lengths before
  uint64_t bytesAfter = 0;     // and after
  uint64_t blocksDropped = 0;  // all-zero blocks given back
  uint64_t blocksMoved = 0;    // blocks moved into holes
  // One sentence each: what was given up on the way (a format extension and
  // its dirty bitmaps, which compacting drops).
  std::vector<std::string> warnings;
};

// For every expanding image of every snapshot of the disk whose bundle
// holds `path`: drops each all-zero block under which the older snapshots
// read zeros too, moves blocks from the file's end into the holes that
// dropped and leaked blocks leave, and cuts the file after the last block.
// Each step copies, flushes, repoints the table, flushes and only then
// gives space back, so a crash at any point leaves every snapshot reading
// as before. An image's format extension is dropped first, with a warning:
// its clusters would be moved over or cut away. A disk in use is refused. False with a one-line
// reason in
// `*problem` and a code in the error cell; `*report` holds what was done.
bool CompactDisk(const WCHAR* path, CompactReport* report, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_COMPACT_H_
