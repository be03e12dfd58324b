/*
 * Pure arithmetic for new disks: nothing here touches a file or keeps state. A requested size is
 * rounded to whole blocks first, and the other functions rely on that. The rounded size is then
 * cut into pieces, and each piece's length gives its table area and header. Functions that return
 * bool leave their output untouched when they return false.
 */
#include "create/new_disk_layout.h"

#include <cstring>

#include "common/little_endian.h"
#include "common/rounding.h"
#include "common/sizes.h"

namespace lumo {

namespace {

constexpr uint32_t kNewImageVersion = 2;
constexpr uint32_t kNewHeads = kDefaultHeads;

}  // namespace

// The mask works because the alignment is a power of two: 4194303 + 2047 = 4196350, masked to
// 4194304.
bool RoundDiskSize(uint64_t sectors, uint64_t* rounded) {
  if (sectors > UINT64_MAX - (kSizeAlignmentSectors - 1)) return false;
  *rounded = (sectors + kSizeAlignmentSectors - 1) & ~(kSizeAlignmentSectors - 1);
  return true;
}

bool CountPieces(uint64_t sectors, bool split, uint32_t* count) {
  if (sectors == 0) {
    *count = 0;
    return true;
  }
  if (!split) {
    *count = 1;
    return true;
  }
  // The remainder is tested apart, so no sum can overflow: 10485760 gives 2 full pieces and a
  // rest, so 3.
  const uint64_t pieces =
      sectors / SPLIT_PIECE_SECTORS + (sectors % SPLIT_PIECE_SECTORS != 0 ? 1 : 0);
  if (pieces > UINT32_MAX) return false;
  *count = static_cast<uint32_t>(pieces);
  return true;
}

// When split, `count` must be at least 1, or `count - 1` wraps. The last of 3 pieces of 10485760
// has 10485760 - 2 * 3989504 = 2506752.
uint64_t PieceSectors(uint64_t sectors, bool split, uint32_t count, uint32_t index) {
  if (!split) return sectors;
  if (index + 1 < count) return SPLIT_PIECE_SECTORS;
  return sectors - static_cast<uint64_t>(count - 1) * SPLIT_PIECE_SECTORS;
}

uint64_t MaxNewDiskSectors(bool plain, bool split) {
  if (split) return UINT32_MAX * SPLIT_PIECE_SECTORS;
  if (plain) return (INT64_MAX / kNewSectorSize) & ~(kSizeAlignmentSectors - 1);
  // The table area is written in one transfer, so it stays below 4 GiB.
  const uint64_t entries = (RoundDown(UINT32_MAX, kMiB) - kBatOffset) / 4;
  return entries * kNewBlockSectors;
}

uint64_t TableAreaBytes(uint64_t sectors) {
  // Header and table, rounded up to the 1 MiB boundary where data begins.
  return FreshDataStart(sectors / kNewBlockSectors, kNewSectorSize);
}

uint64_t NewDiskBytes(uint64_t sectors, bool plain, bool split) {
  if (plain) return sectors * kNewSectorSize;
  uint32_t pieces = 0;
  if (!CountPieces(sectors, split, &pieces) || pieces == 0) return 0;
  const uint64_t last = PieceSectors(sectors, split, pieces, pieces - 1);
  // Full pieces have equal tables, so one area is multiplied.
  const uint64_t full = pieces > 1 ? TableAreaBytes(SPLIT_PIECE_SECTORS) * (pieces - 1) : 0;
  return full + TableAreaBytes(last);
}

bool BuildExpandingHeader(uint64_t sectors, bool split, uint8_t header[kHeaderSize]) {
  const uint64_t entries = sectors / kNewBlockSectors;
  const uint64_t dataBytes = TableAreaBytes(sectors);
  // Checked before the narrowing casts below.
  if (entries > UINT32_MAX || dataBytes > UINT32_MAX) return false;

  std::memset(header, 0, kHeaderSize);
  const char* magic =
      sectors > kLargestSectorAddressedPiece ? kMagicWithoutFreeSpaceExt : kMagicWithoutFreeSpace;
  std::memcpy(header + kOffMagic, magic, kMagicSize);
  StoreLe32(header + kOffVersion, kNewImageVersion);
  StoreLe32(header + kOffHeads, kNewHeads);
  StoreLe32(header + kOffCylinders, CylindersFor(sectors, split));
  StoreLe32(header + kOffSectorsPerBlock, kNewBlockSectors);
  StoreLe32(header + kOffBatEntries, static_cast<uint32_t>(entries));
  StoreLe64(header + kOffTotalSectors, sectors);
  StoreLe32(header + kOffInUse, kInUseCreated);
  // Stored in sectors: an area of 1 MiB gives 2048.
  StoreLe32(header + kOffDataOffset, static_cast<uint32_t>(dataBytes / kNewSectorSize));
  StoreLe32(header + kOffFlags, HEADER_FLAG_EMPTY);
  StoreLe64(header + kOffExtensionOffset, 0);
  return true;
}

}  // namespace lumo
