#include "manage/disk_discard.h"

#include <algorithm>

#include "common/error_cell.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

// Images take at most this many sectors per call.
constexpr uint64_t kMaxPiece = 1u << 30;

// Opens the disk and checks that it takes writes at [sector, sector + count).
bool Admits(CLumoFile& disk, uint64_t sector, uint64_t count) {
  if (!disk.Open()) return false;
  if (disk.IsReadOnly()) {
    StoreError(ERR_READ_ONLY);
    return false;
  }
  if (sector >= disk.TotalSectors() || count > disk.TotalSectors() - sector) {
    StoreError(ERR_SECTOR_RANGE);
    return false;
  }
  return true;
}

// Runs `step(image, offset, sectors)` on each storage's piece of the range
// in turn; false at the first that fails.
template <typename Step>
bool ForEachStorage(CLumoFile& disk, uint64_t sector, uint64_t count, Step step) {
  while (count != 0) {
    uint64_t offset = 0;
    uint32_t fits = 0;
    const uint32_t asked = static_cast<uint32_t>(std::min(count, kMaxPiece));
    const int32_t index = disk.FindStorage(sector, asked, &offset, &fits);
    CLumoFileBase* image = index == -1 ? nullptr : disk.ImageOf(index);
    if (image == nullptr) {
      StoreError(ERR_SECTOR_RANGE);
      return false;
    }
    const bool done = step(image, offset, fits);
    disk.KeepOpenWithinBound(index);
    if (!done) return false;
    sector += fits;
    count -= fits;
  }
  return true;
}

}  // namespace

bool DiscardSectors(CLumoFile& disk, uint64_t sector, uint64_t count) {
  if (count == 0) return disk.Open() != 0;
  if (!Admits(disk, sector, count)) return false;
  return ForEachStorage(disk, sector, count, [](CLumoFileBase* image, uint64_t at, uint32_t n) {
    return image->DiscardBlocks(at, n);
  });
}

bool ZeroSectors(CLumoFile& disk, uint64_t sector, uint64_t count, bool mayTrim, bool fast) {
  if (count == 0) return disk.Open() != 0;
  if (!Admits(disk, sector, count)) return false;
  // The whole range is judged first, so that a refusal changes nothing.
  if (fast && !ForEachStorage(disk, sector, count,
                              [mayTrim](CLumoFileBase* image, uint64_t at, uint32_t n) {
                                if (!image->ZeroWrites(at, n, mayTrim)) return true;
                                StoreError(kNotSupportedCode);
                                return false;
                              })) {
    return false;
  }
  return ForEachStorage(disk, sector, count,
                        [mayTrim](CLumoFileBase* image, uint64_t at, uint32_t n) {
                          return image->ZeroBlocks(at, n, mayTrim) == n;
                        });
}

}  // namespace lumo
