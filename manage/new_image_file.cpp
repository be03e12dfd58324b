/*
 * Builds the header of an empty child image and writes it out as a new file with a zeroed table.
 * The data offset stored by BuildChildHeader decides how many bytes WriteChildImage writes, so the
 * two must agree on the sector size.
 */
#include "manage/new_image_file.h"

#include <algorithm>
#include <vector>

#include "common/little_endian.h"
#include "common/rounding.h"
#include "create/new_disk_layout.h"

namespace lumo {

bool BuildChildHeader(uint64_t sectors, uint32_t blockSectors, uint32_t sectorSize, bool split,
                      uint8_t header[kHeaderSize]) {
  uint64_t rounded = 0;
  if (!RoundDiskSize(sectors, &rounded) || !BuildExpandingHeader(rounded, split, header)) {
    return false;
  }
  // Counted from the storage's own size, not the rounded one: 5000 sectors in blocks of 2048 need
  // 3 entries.
  const uint64_t entries = DivRoundUp(sectors, blockSectors);
  const uint64_t blockBytes = static_cast<uint64_t>(blockSectors) * sectorSize;
  const uint64_t dataBytes =
      FreshDataStart(entries, CountsBlocks(header) ? blockBytes : sectorSize);
  if (entries > UINT32_MAX || dataBytes / sectorSize > UINT32_MAX || dataBytes > UINT32_MAX) {
    return false;
  }
  StoreLe32(header + kOffSectorsPerBlock, blockSectors);
  StoreLe32(header + kOffBatEntries, static_cast<uint32_t>(entries));
  StoreLe64(header + kOffTotalSectors, sectors);
  StoreLe32(header + kOffDataOffset, static_cast<uint32_t>(dataBytes / sectorSize));
  return true;
}

bool WriteChildImage(const WCHAR* path, const uint8_t header[kHeaderSize], uint32_t sectorSize,
                     std::unique_ptr<ScopedHandle>* held) {
  const uint64_t dataBytes = static_cast<uint64_t>(LoadLe32(header + kOffDataOffset)) * sectorSize;
  std::vector<uint8_t> bytes(static_cast<size_t>(dataBytes), 0);
  std::copy(header, header + kHeaderSize, bytes.begin());
  ScopedHandle file(OpenForShare(path, SharePolicy::kExclusive, Creation::kCreateNew));
  if (!file.valid()) return false;
  if (WriteAt(file.get(), 0, bytes.data(), static_cast<uint32_t>(bytes.size())) &&
      FlushFileBuffers(file.get())) {
    *held = std::make_unique<ScopedHandle>(file.release());
    return true;
  }
  // Saved first because closing and deleting may change the last error. The close must precede the
  // delete, as the handle is exclusive.
  const DWORD code = GetLastError();
  CloseHandle(file.release());
  DeleteFileW(path);
  SetLastError(code);
  return false;
}

}  // namespace lumo
