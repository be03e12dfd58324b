#include "manage/disk_discard.h"

#include <algorithm>

#include "common/error_cell.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

// Images take at most this many sectors per call.
constexpr uint32_t kMaxPiece = 1u << 30;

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
  bool refused = false;
  const uint64_t walked = disk.EachStoragePiece(sector, count, kMaxPiece,
                                                [&](CLumoFileBase* image, uint64_t at, uint32_t n) {
                                                  refused = !step(image, at, n);
                                                  return !refused;
                                                });
  if (walked == count) return true;
  if (!refused) StoreError(ERR_SECTOR_RANGE);
  return false;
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
