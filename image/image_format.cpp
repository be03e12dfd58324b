/*
 * Recognises disk image files by their magic and turns the header of an expanding image into the
 * layout needed to use its block table. A caller gets the header bytes from ReadHeader or
 * ProbeImageFile, tests them with IsImageHeader, and passes them to DecodeExpandingHeader. The
 * decoder does not reject an unknown magic itself, so that test has to come first. No state is
 * kept between calls.
 */
#include "image/image_format.h"

#include <cstring>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/rounding.h"
#include "common/sizes.h"

namespace lumo {

namespace {

bool HasMagic(const uint8_t* header, const char* magic) {
  return std::memcmp(header + kOffMagic, magic, kMagicSize) == 0;
}

}  // namespace

bool CountsBlocks(const uint8_t header[kHeaderSize]) {
  return HasMagic(header, kMagicWithoutFreeSpaceExt);
}

// The table's end is rounded up to a whole MiB, then to the unit. A table ending just below 1 MiB
// gives 1 MiB for 512-byte units, but 2 MiB for units of 2 MiB.
uint64_t FreshDataStart(uint64_t entries, uint64_t unit) {
  return RoundUp(RoundUp(kBatOffset + 4 * entries, kMiB), unit);
}

bool IsImageHeader(const void* header) {
  if (header == nullptr) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(header);
  return HasMagic(bytes, kMagicWithoutFreeSpace) || HasMagic(bytes, kMagicWithoutFreeSpaceExt);
}

// Reads into a zeroed local buffer, so a failure leaves the caller's header unchanged. A file
// shorter than the header still succeeds, with zeros for the rest. The file position moves.
bool ReadHeader(HANDLE file, uint8_t header[kHeaderSize]) {
  uint8_t bytes[kHeaderSize] = {};
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  DWORD got = 0;
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ||
      !ReadFile(file, bytes, sizeof bytes, &got, nullptr)) {
    return false;
  }
  std::memcpy(header, bytes, sizeof bytes);
  return true;
}

// The size is reported only for files without an image magic; for images it is 0. On failure, size
// is not written.
bool ProbeImageFile(const WCHAR* path, uint8_t* header, uint64_t* size) {
  if (path == nullptr || header == nullptr || size == nullptr) return false;
  HANDLE file = OpenExistingFileForReading(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (!ReadHeader(file, header)) {
    CloseHandle(file);
    return false;
  }
  *size = 0;
  LARGE_INTEGER length;
  if (!IsImageHeader(header) && GetFileSizeEx(file, &length)) {
    *size = static_cast<uint64_t>(length.QuadPart);
  }
  CloseHandle(file);
  return true;
}

// The header may be changed in memory, but only after the last check, so a refusal leaves both
// header and layout as they were.
bool DecodeExpandingHeader(uint8_t header[kHeaderSize], uint32_t sectorSize,
                           uint32_t setupBlockSectors, ExpandingLayout* layout,
                           bool acceptExtension) {
  if (LoadLe32(header + kOffVersion) > kMaxVersion || sectorSize == 0) return false;
  const bool ext = CountsBlocks(header);
  const bool namesExtension = LoadLe64(header + kOffExtensionOffset) != 0;
  if (ext && namesExtension && !acceptExtension) return false;

  // Images made elsewhere may use other block sizes than ours; the header
  // knows the one its table was built for.
  uint32_t blockSectors = LoadLe32(header + kOffSectorsPerBlock);
  if (blockSectors == 0) blockSectors = setupBlockSectors;
  // Widened before multiplying: 8388608 sectors of 512 bytes make 2^32, which would wrap to 0 in
  // 32 bits and pass the limit.
  const uint64_t blockBytes = static_cast<uint64_t>(blockSectors) * sectorSize;
  if (blockSectors == 0 || blockBytes > kMaxBlockBytes) return false;

  const uint32_t entries = LoadLe32(header + kOffBatEntries);
  if (!ext) {
    // With the older magic only the low half of the sector count is used; clearing the high half
    // lets later code read all 64 bits.
    StoreLe32(header + kOffTotalSectors + 4, 0);
    if (LoadLe32(header + kOffDataOffset) == 0) {
      const uint64_t sectors = DivRoundUp(TableEnd(entries), sectorSize);
      // A zero data offset is replaced by the table's end in whole sectors: 1000 bytes become 2
      // sectors of 512.
      StoreLe32(header + kOffDataOffset, static_cast<uint32_t>(sectors));
    }
  }
  layout->blockSectors = blockSectors;
  // Table entries count whole blocks under the Ext magic and sectors otherwise.
  layout->batUnit = ext ? static_cast<uint32_t>(blockBytes) : sectorSize;
  layout->batEntries = entries;
  layout->inUse = LoadLe32(header + kOffInUse) == kInUseMarked;
  layout->namesExtension = namesExtension;
  return true;
}

}  // namespace lumo
