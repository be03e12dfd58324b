// Where the data blocks of an expanding image lie in its file: whether the
// table makes two blocks share bytes (or a block share the header and
// table), and the first place a new block may take.
#ifndef ZARNLUMO_IMAGE_BLOCK_PLACES_H_
#define ZARNLUMO_IMAGE_BLOCK_PLACES_H_

#include <cstdint>

namespace lumo {

struct BlockPlaces {
  // Some allocated block shares bytes with another, or with the header and
  // table: writing it would change what another block reads.
  bool overlap;
  // The byte after the allocated block that ends furthest into the file; 0
  // when no block is allocated.
  uint64_t end;
};

// Scans the `entries` little-endian table entries at `table` (units of
// `unit` bytes, blocks of `blockBytes`), with one sort of the allocated
// entries.
BlockPlaces ScanBlockPlaces(const uint32_t* table, uint32_t entries, uint32_t unit,
                            uint64_t blockBytes);

// The entry of a new block: at or after the end of the file, of every
// allocated block and of the table, rounded up to whole units.
uint64_t NewBlockEntry(uint64_t fileEnd, uint64_t blocksEnd, uint64_t tableEnd, uint32_t unit);

}  // namespace lumo

#endif  // ZARNLUMO_IMAGE_BLOCK_PLACES_H_
