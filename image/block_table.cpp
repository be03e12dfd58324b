#include "image/block_table.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/rounding.h"

namespace lumo {

namespace {

bool IsDamage(EntryState state) {
  return state == EntryState::kInHeader || state == EntryState::kPastEnd ||
         state == EntryState::kShort || state == EntryState::kOverlap;
}

// The residue (place modulo the block size) most blocks share: the grid the
// image was built on. A tie goes to the header's data offset, then to the
// lowest block. Without blocks, the data offset's when it is sound.
uint64_t GridResidue(const std::vector<std::pair<uint64_t, uint32_t>>& placed,
                     const BlockTable& table, uint64_t dataOffsetBytes) {
  std::map<uint64_t, uint32_t> votes;
  for (const auto& block : placed) ++votes[block.first % table.blockBytes];
  if (votes.empty()) {
    const bool sound = dataOffsetBytes >= table.tableEnd && dataOffsetBytes <= table.fileSize;
    return sound ? dataOffsetBytes % table.blockBytes : 0;
  }
  uint32_t most = 0;
  for (const auto& vote : votes) most = std::max(most, vote.second);
  const auto header = votes.find(dataOffsetBytes % table.blockBytes);
  if (header != votes.end() && header->second == most) return header->first;
  for (const auto& block : placed) {  // lowest place first
    const uint64_t residue = block.first % table.blockBytes;
    if (votes[residue] == most) return residue;
  }
  return votes.begin()->first;
}

// Whether [place, place + bytes) shares bytes with one of the disjoint
// blocks `kept` (start, end), sorted by start.
bool Overlaps(const std::vector<std::pair<uint64_t, uint64_t>>& kept, uint64_t place,
              uint64_t bytes) {
  auto next =
      std::lower_bound(kept.begin(), kept.end(), std::make_pair(place + bytes, uint64_t{0}));
  return next != kept.begin() && std::prev(next)->second > place;
}

}  // namespace

bool BlockTable::ReadPlace(uint64_t block, uint32_t offset, uint32_t sectorSize, uint32_t* sectors,
                           uint64_t* place) const {
  if (Refused(block)) return false;
  const uint64_t at = Place(entries[block]) + static_cast<uint64_t>(offset) * sectorSize;
  const uint64_t held = at < fileSize ? (fileSize - at) / sectorSize : 0;
  if (held == 0) return false;
  *sectors = static_cast<uint32_t>(std::min<uint64_t>(*sectors, held));
  *place = at;
  return true;
}

uint64_t BlockTable::NextAllocated(uint64_t first, uint64_t end) const {
  const uint32_t* entry = entries.data();
  uint64_t block = first;
  // Eight entries at a time: the loop without an exit per entry vectorises.
  constexpr uint64_t kStride = 8;
  while (block + kStride <= end) {
    uint32_t any = 0;
    for (uint64_t i = 0; i < kStride; ++i) any |= entry[block + i];
    if (any != 0) break;
    block += kStride;
  }
  while (block < end && entry[block] == 0) ++block;
  return block;
}

void BlockTable::Set(uint64_t block, uint32_t entry) {
  if (entries[block] == 0) ++allocated;
  if (IsDamage(states[block])) --damaged;
  entries[block] = entry;
  states[block] = EntryState::kSound;
  blocksEnd = std::max(blocksEnd, Place(entry) + blockBytes);
  fileSize = std::max(fileSize, Place(entry) + blockBytes);
}

void BlockTable::Free(uint64_t block) {
  if (entries[block] == 0) return;
  --allocated;
  if (IsDamage(states[block])) --damaged;
  entries[block] = 0;
  states[block] = EntryState::kFree;
}

uint64_t BlockTable::KeptEnd() const {
  uint64_t end = std::max(tableEnd, origin);
  for (uint32_t entry : entries) {
    if (entry != 0) end = std::max(end, Place(entry) + blockBytes);
  }
  return end;
}

void BlockTable::CutAt(uint64_t end) {
  fileSize = end;
  blocksEnd = std::min(blocksEnd, end);
}

void JudgeBlockTable(BlockTable* table, uint64_t dataOffsetBytes) {
  table->states.assign(table->entries.size(), EntryState::kFree);
  table->allocated = 0;
  table->damaged = 0;
  table->blocksEnd = 0;
  // Allocated blocks that lie in the file, by place.
  std::vector<std::pair<uint64_t, uint32_t>> placed;
  for (uint32_t i = 0; i < table->entries.size(); ++i) {
    if (table->entries[i] == 0) continue;
    ++table->allocated;
    const uint64_t place = table->Place(table->entries[i]);
    if (place < table->tableEnd) {
      table->states[i] = EntryState::kInHeader;
    } else if (place >= table->fileSize) {
      table->states[i] = EntryState::kPastEnd;
    } else {
      table->states[i] =
          place + table->blockBytes > table->fileSize ? EntryState::kShort : EntryState::kSound;
      placed.emplace_back(place, i);
    }
  }
  std::sort(placed.begin(), placed.end());
  const uint64_t residue = GridResidue(placed, *table, dataOffsetBytes);
  // Blocks on the grid claim their bytes first, then the others: of two
  // blocks that share bytes, the one off the grid is the stray.
  std::vector<std::pair<uint64_t, uint64_t>> onGrid;   // in place order
  std::vector<std::pair<uint64_t, uint64_t>> offGrid;  // few: kept sorted by insertion
  for (const auto& block : placed) {
    if (block.first % table->blockBytes != residue) continue;
    if (!onGrid.empty() && onGrid.back().second > block.first) {
      table->states[block.second] = EntryState::kOverlap;
    } else {
      onGrid.emplace_back(block.first, block.first + table->blockBytes);
    }
  }
  for (const auto& block : placed) {
    if (block.first % table->blockBytes == residue) continue;
    EntryState& state = table->states[block.second];
    if (Overlaps(onGrid, block.first, table->blockBytes) ||
        Overlaps(offGrid, block.first, table->blockBytes)) {
      state = EntryState::kOverlap;
      continue;
    }
    const std::pair<uint64_t, uint64_t> span(block.first, block.first + table->blockBytes);
    offGrid.insert(std::upper_bound(offGrid.begin(), offGrid.end(), span), span);
    if (state == EntryState::kSound) state = EntryState::kMisaligned;
  }
  for (const auto& block : placed) {
    table->blocksEnd = std::max(table->blocksEnd, block.first + table->blockBytes);
  }

  // The data area begins at the first place of the blocks' grid from the
  // header's data offset, brought down to the lowest block (or the file's
  // end) and up to the table's end: the header's value when it agrees with
  // the blocks.
  const uint64_t lowest =
      placed.empty() ? std::max(table->fileSize, table->tableEnd) : placed.front().first;
  const uint64_t from = std::max(table->tableEnd, std::min(dataOffsetBytes, lowest));
  table->origin = from <= residue ? residue : residue + RoundUp(from - residue, table->blockBytes);
  for (EntryState state : table->states) table->damaged += IsDamage(state) ? 1 : 0;
}

bool LoadBlockTable(HANDLE file, const ExpandingLayout& layout, uint64_t blockBytes,
                    uint32_t sectorSize, uint32_t dataOffsetSectors, BlockTable* table) {
  table->unit = layout.batUnit;
  table->blockBytes = blockBytes;
  table->tableEnd = TableEnd(layout.batEntries);
  // The table must lie inside the file before memory is spent on it: a
  // hostile entry count would otherwise ask for gigabytes.
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  table->fileSize = static_cast<uint64_t>(size.QuadPart);
  const uint64_t tableBytes = 4ull * layout.batEntries;
  if (tableBytes > 0xFFFFFFFFull || table->fileSize < table->tableEnd) return false;
  table->entries.assign(layout.batEntries, 0);
  if (tableBytes != 0 &&
      !ReadAt(file, kBatOffset, table->entries.data(), static_cast<uint32_t>(tableBytes))) {
    return false;
  }
  for (uint32_t& entry : table->entries) entry = LoadLe32(reinterpret_cast<const uint8_t*>(&entry));
  JudgeBlockTable(table, static_cast<uint64_t>(dataOffsetSectors) * sectorSize);
  return true;
}

bool WriteBlockTable(HANDLE file, const uint8_t* header, const uint32_t* entries, uint32_t count) {
  if (!FlushFileBuffers(file)) return false;
  if (header != nullptr && !WriteAt(file, 0, header, static_cast<uint32_t>(kHeaderSize))) {
    return false;
  }
  if (entries != nullptr && count != 0) {
    std::vector<uint8_t> bytes(4ull * count);
    for (uint32_t i = 0; i < count; ++i) StoreLe32(&bytes[4ull * i], entries[i]);
    // Each entry is four aligned bytes: a cut write leaves every one old or new.
    if (!WriteAt(file, kBatOffset, bytes.data(), static_cast<uint32_t>(bytes.size()))) return false;
  }
  return FlushFileBuffers(file) != FALSE;
}

uint64_t NewBlockEntry(uint64_t fileEnd, uint64_t blocksEnd, uint64_t tableEnd, uint32_t unit) {
  return DivRoundUp(std::max({fileEnd, blocksEnd, tableEnd}), unit);
}

}  // namespace lumo
