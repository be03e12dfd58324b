// Which of a disk's sectors an image of its chain stores and which read as
// zeros with nothing stored, from the allocation map: an export reads the
// first and leaves the others as holes without reading them.
#ifndef ZARNLUMO_TOOLS_LUMO_STORED_RANGES_H_
#define ZARNLUMO_TOOLS_LUMO_STORED_RANGES_H_

#include <cstdint>
#include <vector>

#include "manage/disk.h"
#include "tools/lumo/lumo_library.h"

namespace lumo_cli {

class StoredRanges {
 public:
  // Sectors [start, start + count) of `disk`, which outlives this object.
  // Call it from the thread that reads the disk. A disk opened through the
  // exports has no map: all of it counts as stored.
  StoredRanges(Disk& disk, uint64_t start, uint64_t count);

  // How many sectors from `sector` on (at most `most`, none past the end)
  // are all stored or all not, and `*stored` which. Sectors are asked for in
  // order, each after the ones the last answer covered. Once the map cannot
  // be made, the rest counts as stored: only reading it tells what it holds.
  uint64_t Next(uint64_t sector, uint64_t most, bool* stored);

 private:
  // Maps from `sector` on, one window; false when the map cannot be made.
  bool MapFrom(uint64_t sector);

  lumo::Disk* disk_;  // null once there is no map
  uint64_t end_;
  uint64_t firstWindow_;
  uint64_t mostWindow_;
  uint64_t windowSectors_;  // the next window's
  // The window's ranges, neighbours of one kind merged; `at_` is the one
  // holding the sector asked for last.
  std::vector<lumo::MappedRange> ranges_;
  size_t at_ = 0;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_STORED_RANGES_H_
