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
constexpr uint32_t kInUseMarked = 0x746F6E59;  // "Ynot": in use, treat as read-only
constexpr uint32_t kInUseCreated = 0x32326470;  // "pd22": what creation writes
constexpr uint32_t HEADER_FLAG_EMPTY = 1;

}  // namespace lumo

#endif  // ZARNLUMO_IMAGE_IMAGE_FORMAT_H_
