// The shape of a new disk: its size alignment, its pieces when it is split,
// and the header of a new expanding image.
#ifndef ZARNLUMO_CREATE_NEW_DISK_LAYOUT_H_
#define ZARNLUMO_CREATE_NEW_DISK_LAYOUT_H_

#include <cstdint>

#include "common/disk_geometry.h"
#include "image/image_format.h"

namespace lumo {

// A new disk's size is a multiple of this (1 MiB of 512-byte sectors), which
// is also the block size of its images.
constexpr uint64_t kSizeAlignmentSectors = kDefaultBlockSectors;
constexpr uint32_t kNewBlockSectors = kDefaultBlockSectors;
constexpr uint32_t kNewSectorSize = kDefaultSectorSize;
// Every piece of a split disk but the last: 1948 blocks.
constexpr uint64_t SPLIT_PIECE_SECTORS = 3989504;
// Pieces larger than this get "WithouFreSpacExt", whose table entries count
// whole blocks: with sector entries no block could sit at or beyond 2 TiB.
constexpr uint64_t kLargestSectorAddressedPiece = 4292870144;

// `sectors` rounded up to a multiple of kSizeAlignmentSectors. False when the
// result does not fit 64 bits.
bool RoundDiskSize(uint64_t sectors, uint64_t* rounded);

// Number of pieces of a disk of `sectors` (already rounded): 0 for an empty
// disk, else 1 when not split. False when the count does not fit 32 bits.
bool CountPieces(uint64_t sectors, bool split, uint32_t* count);

// Length of piece `index` of `count` pieces.
uint64_t PieceSectors(uint64_t sectors, bool split, uint32_t count, uint32_t index);

// The largest disk creation makes of a kind, in sectors (a multiple of
// kSizeAlignmentSectors): one expanding image's table must fit its 32-bit
// fields and one transfer; a split disk's piece count must fit 32 bits; a
// plain image's bytes must fit a file offset.
uint64_t MaxNewDiskSectors(bool plain, bool split);

// Bytes of the header, table and padding up to the data area of a new
// expanding image of `sectors`: a whole number of MiB.
uint64_t TableAreaBytes(uint64_t sectors);

// Bytes creation writes for a disk of `sectors` (already rounded, at most
// MaxNewDiskSectors): every sector of a plain disk; the table area of each
// piece of an expanding one.
uint64_t NewDiskBytes(uint64_t sectors, bool plain, bool split);

// Fills the 64-byte header of a new, empty expanding image of `sectors` (a
// multiple of kNewBlockSectors). `split` chooses the cylinder divisor. False
// when the table would not fit the format's 32-bit fields, or its area would
// reach 4 GiB (it is written in one transfer).
bool BuildExpandingHeader(uint64_t sectors, bool split, uint8_t header[kHeaderSize]);

}  // namespace lumo

#endif  // ZARNLUMO_CREATE_NEW_DISK_LAYOUT_H_
