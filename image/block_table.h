// The block allocation table of one expanding image file: loaded once, each
// entry judged against the file (what reads refuse, what a write would
// spoil), and written back in the order that survives a crash. Both the
// image object and the tools that check, mend and compact a bare file use
// it, so that none of them can disagree with what a read returns.
#ifndef ZARNLUMO_IMAGE_BLOCK_TABLE_H_
#define ZARNLUMO_IMAGE_BLOCK_TABLE_H_

#include <cstdint>
#include <vector>

#include "image/image_format.h"
#include "platform/platform.h"

namespace lumo {

enum class EntryState : uint8_t {
  kFree,        // entry 0: the block is not allocated
  kSound,       // on the block grid, inside the file, sharing bytes with nothing
  kInHeader,    // starts inside the header or the table: reads refuse it
  kPastEnd,     // starts at or past the end of the file: nothing of it can be read
  kShort,       // starts inside the file but ends past it: its tail cannot be read
  kOverlap,     // shares bytes with a block placed before it: reads what the table says
  kMisaligned,  // off the grid of whole blocks the other blocks keep: reads as placed
};

struct BlockTable {
  std::vector<uint32_t> entries;  // host order, one per block
  std::vector<EntryState> states;
  uint32_t unit = 0;  // bytes per entry unit
  uint64_t blockBytes = 0;
  uint64_t tableEnd = 0;  // end of header and table
  uint64_t fileSize = 0;  // when loaded
  // Where the grid of whole blocks begins: the data area the blocks imply,
  // whatever the header's dataOffset says (reads never use that field).
  uint64_t origin = 0;
  // The byte after the furthest block inside the file; new blocks go at or
  // after it.
  uint64_t blocksEnd = 0;
  uint32_t allocated = 0;  // non-zero entries
  uint32_t damaged = 0;    // entries in the header, past the end, short or overlapping

  uint64_t Place(uint32_t entry) const { return static_cast<uint64_t>(entry) * unit; }
  // Whether reads refuse the whole block (nothing of it can be read).
  bool Refused(uint64_t block) const {
    return states[block] == EntryState::kInHeader || states[block] == EntryState::kPastEnd;
  }
  // Whether a write into the image could change what another block reads, or
  // land where reads refuse: such an image is only read.
  bool Damaged() const { return damaged != 0; }
  // The byte place of sector `offset` of block `block` (allocated), and
  // `*sectors` cut to what the file holds from there. False when reads
  // refuse that sector.
  bool ReadPlace(uint64_t block, uint32_t offset, uint32_t sectorSize, uint32_t* sectors,
                 uint64_t* place) const;
  // The data offset, in sectors, that the blocks imply.
  uint32_t ImpliedDataOffset(uint32_t sectorSize) const {
    return static_cast<uint32_t>(origin / sectorSize);
  }
  // Records a block just written in full at entry `entry`.
  void Set(uint64_t block, uint32_t entry);
  // Forgets block `block`: its entry becomes 0. The blocks' end stays, so
  // that no new block is placed where the freed one lay.
  void Free(uint64_t block);
  // Where the file may end without losing a block the table names, the
  // table or the start of the data area.
  uint64_t KeptEnd() const;
  // The file was cut at `end`, at or past KeptEnd().
  void CutAt(uint64_t end);
  // The first block in [first, end) with a non-zero entry (any state), or
  // `end`: long stretches of free entries cost a scan, not a walk.
  uint64_t NextAllocated(uint64_t first, uint64_t end) const;
};

// Reads the table of the expanding image in `file` whose decoded header
// gave `layout` (blocks of `blockBytes`), and judges every entry.
// `dataOffsetSectors` is the decoded header's dataOffset: it only breaks a
// tie between grids. False when the table does not lie inside the file or
// cannot be read (`*table` then holds the file's size and the table's end).
bool LoadBlockTable(HANDLE file, const ExpandingLayout& layout, uint64_t blockBytes,
                    uint32_t sectorSize, uint32_t dataOffsetSectors, BlockTable* table);

// Judges the entries of `table` (entries, unit, blockBytes, tableEnd and
// fileSize set) again, as after a change.
void JudgeBlockTable(BlockTable* table, uint64_t dataOffsetBytes);

// Makes the blocks the table names durable, then writes `header` (when not
// null) and the table, then flushes them: a crash in between leaves blocks no
// entry names, never an entry naming a block that is not there. False at the
// first failure, with the system's last error set.
bool WriteBlockTable(HANDLE file, const uint8_t* header, const uint32_t* entries, uint32_t count);

// The entry of a new block: at or after the end of the file, of every
// block inside it and of the table, rounded up to whole units.
uint64_t NewBlockEntry(uint64_t fileEnd, uint64_t blocksEnd, uint64_t tableEnd, uint32_t unit);

}  // namespace lumo

#endif  // ZARNLUMO_IMAGE_BLOCK_TABLE_H_
