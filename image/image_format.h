// The image file format: a plain image is raw sectors; an expanding image is
// a 64-byte little-endian header, a block allocation table (BAT) at offset 64
// and data blocks.
#ifndef ZARNLUMO_IMAGE_IMAGE_FORMAT_H_
#define ZARNLUMO_IMAGE_IMAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace lumo {

constexpr size_t kHeaderSize = 64;
constexpr size_t kMagicSize = 16;
// BAT entries are in sectors with this magic...
constexpr char kMagicWithoutFreeSpace[] = "WithoutFreeSpace";
// ...and in whole blocks with this one.
constexpr char kMagicWithoutFreeSpaceExt[] = "WithouFreSpacExt";

// Header field offsets.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 16;
constexpr size_t kOffHeads = 20;
constexpr size_t kOffCylinders = 24;
constexpr size_t kOffSectorsPerBlock = 28;
constexpr size_t kOffBatEntries = 32;
constexpr size_t kOffTotalSectors = 36;
constexpr size_t kOffInUse = 44;
constexpr size_t kOffDataOffset = 48;
constexpr size_t kOffFlags = 52;
constexpr size_t kOffExtensionOffset = 56;

constexpr size_t kBatOffset = 64;
constexpr uint32_t kMaxVersion = 2;
constexpr uint32_t kInUseMarked = 0x746F6E59;   // "Ynot": in use, treat as read-only
constexpr uint32_t kInUseCreated = 0x32326470;  // "pd22": what creation writes
constexpr uint32_t HEADER_FLAG_EMPTY = 1;

// Larger blocks are refused: a block is moved in one transfer, and the
// "WithouFreSpacExt" unit (a whole block) must fit 32 bits.
constexpr uint64_t kMaxBlockBytes = 256ull << 20;

// True when the first 16 bytes of `header` are one of the two magics, byte
// for byte; false for null.
bool IsImageHeader(const void* header);

// Reads the first 64 bytes of `file` into `header`, zeros where a short file
// ends (a file shorter than a header is a plain image). False, touching
// nothing, when the file cannot be read.
bool ReadHeader(HANDLE file, uint8_t header[kHeaderSize]);

// Reads the first 64 bytes of the file at `path` into `header` (zeros where a
// short file ends). `*size` becomes 0 for an expanding image, else the file's
// length in bytes (0 when it cannot be queried). False, touching nothing,
// when an argument is null or the file cannot be opened or read.
bool ProbeImageFile(const WCHAR* path, uint8_t* header, uint64_t* size);

// What opening an expanding image takes from its header.
struct ExpandingLayout {
  uint32_t blockSectors;  // the header's sectorsPerBlock, or the set-up size when 0
  uint32_t batUnit;       // bytes per table unit
  uint32_t batEntries;
  bool inUse;                   // "Ynot": the image must be treated as read-only
  bool namesExtension = false;  // extensionOffset is not 0
};

// Decodes an expanding header in place: clears the high half of
// totalSectors and fills a zero dataOffset ("WithoutFreeSpace"). False when
// the image must be refused: version above 2, an extension with
// "WithouFreSpacExt" (unless `acceptExtension`: a reader that knows the
// extension takes it), or no usable block size. `header` is left unchanged
// then.
bool DecodeExpandingHeader(uint8_t header[kHeaderSize], uint32_t sectorSize,
                           uint32_t setupBlockSectors, ExpandingLayout* layout,
                           bool acceptExtension = false);

// Bytes from the start of the file to the end of a table of `entries`.
inline uint64_t TableEnd(uint32_t entries) { return kBatOffset + 4ull * entries; }

// Whether the header's table counts whole blocks ("WithouFreSpacExt").
bool CountsBlocks(const uint8_t header[kHeaderSize]);
// Where the data of an image with a table of `entries` begins when the
// table is laid out anew: on the 1 MiB boundary after it, then on a whole
// `unit` (a block where the table counts blocks, else a sector).
uint64_t FreshDataStart(uint64_t entries, uint64_t unit);

}  // namespace lumo

#endif  // ZARNLUMO_IMAGE_IMAGE_FORMAT_H_
