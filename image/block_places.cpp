/*
 * Sorts the table's nonzero entries so that neighbours alone reveal shared bytes, then derives a
 * new block's entry from the furthest end in use.
 */
#include "image/block_places.h"

#include <algorithm>
#include <vector>

#include "common/little_endian.h"
#include "image/image_format.h"

namespace lumo {

BlockPlaces ScanBlockPlaces(const uint32_t* table, uint32_t entries, uint32_t unit,
                            uint64_t blockBytes) {
  std::vector<uint32_t> allocated;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t entry = LoadLe32(bytes + 4ull * i);
    if (entry != 0) allocated.push_back(entry);
  }
  BlockPlaces places = {false, 0};
  if (allocated.empty()) return places;
  std::sort(allocated.begin(), allocated.end());
  places.overlap = static_cast<uint64_t>(allocated.front()) * unit < TableEnd(entries);
  // Blocks are equally long, so if any two overlap, some sorted neighbours do too. With unit 512
  // and blockBytes 4096, entries 10 and 17 overlap: 7 * 512 = 3584.
  for (size_t i = 1; i < allocated.size() && !places.overlap; ++i) {
    places.overlap = static_cast<uint64_t>(allocated[i] - allocated[i - 1]) * unit < blockBytes;
  }
  places.end = static_cast<uint64_t>(allocated.back()) * unit + blockBytes;
  return places;
}

uint64_t NewBlockEntry(uint64_t fileEnd, uint64_t blocksEnd, uint64_t tableEnd, uint32_t unit) {
  const uint64_t from = std::max({fileEnd, blocksEnd, tableEnd});
  // With unit 512, from = 1025 gives 1536 / 512 = 3, byte 1536.
  return (from + unit - 1) / unit;
}

}  // namespace lumo
