#include "manage/allocation_map.h"

#include <algorithm>
#include <map>

#include "common/error_cell.h"
#include "common/utf8.h"
#include "image/image_file.h"
#include "manage/status.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

// `sameFile`: the range lies in the file of the last one.
void Append(std::vector<MappedRange>* out, MappedRange range, uint32_t sectorSize, bool sameFile) {
  if (!out->empty()) {
    MappedRange& last = out->back();
    const bool joins =
        last.allocated == range.allocated && last.start + last.count == range.start &&
        (!range.allocated || (sameFile && last.offset + last.count * sectorSize == range.offset));
    if (joins) {
      last.count += range.count;
      return;
    }
  }
  out->push_back(std::move(range));
}

// `shared`: the disk is readied for shared use, and other threads read and
// write it meanwhile; the lookups then change nothing of it.
bool MapRanges(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
               bool withPaths, bool shared) {
  out->clear();
  if (!disk.Open()) {
    // A disk in use keeps the open's own code.
    if (ErrorCode() != kSharingViolationCode) StoreError(ERR_OPEN_FAILED);
    return false;
  }
  if (first > disk.TotalSectors() || count > disk.TotalSectors() - first) {
    StoreError(ERR_SECTOR_RANGE);
    return false;
  }
  std::map<const CLumoFileBase*, std::string> paths;
  const CLumoFileBase* lastHolder = nullptr;
  const uint64_t end = first + count;
  uint64_t sector = first;
  while (sector < end) {
    uint64_t local = 0;
    uint32_t fits = 0;
    const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(end - sector, UINT32_MAX));
    int32_t index = -1;
    CLumoFileBase* image = nullptr;
    if (shared) {
      image = disk.SharedPiece(sector, most, &local, &fits);
    } else {
      index = disk.FindStorage(sector, most, &local, &fits);
      image = index == -1 ? nullptr : disk.ImageOf(index);
    }
    // Sectors that no storage holds fail reads; so do those the image
    // cannot deliver, and the map says so at the same sector.
    CLumoFileBase::Location holder;
    // An image that does not open has said why.
    const bool opens = image != nullptr && image->Open();
    if (!opens || image->Locate(local, fits, &holder) != CLumoFileBase::kLocated) {
      if (image == nullptr || opens) StoreError(ERR_READ_FAILED);
      out->clear();
      return false;
    }
    if (!shared) disk.KeepOpenWithinBound(index);
    uint64_t sectors = holder.sectors;
    // A stretch no image stores is one range, found without a look per block.
    if (holder.image == nullptr) sectors = std::max(sectors, image->UnstoredSectors(local, fits));
    MappedRange range{sector, sectors, holder.image != nullptr, std::string(), 0};
    bool sameFile = holder.image == lastHolder;
    if (holder.image != nullptr) {
      if (withPaths) {
        auto known = paths.find(holder.image);
        if (known == paths.end()) {
          known = paths.emplace(holder.image, Utf8String(disk.ImageFilePath(*holder.image))).first;
        }
        range.image = known->second;
        sameFile = !out->empty() && out->back().image == range.image;
      }
      range.offset = holder.place;
      lastHolder = holder.image;
    }
    Append(out, std::move(range), image->SectorSize(), sameFile);
    sector += sectors;
  }
  return true;
}

}  // namespace

bool MapDisk(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
             bool withPaths) {
  return MapRanges(disk, first, count, out, withPaths, false);
}

bool MapSharedDisk(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
                   bool withPaths) {
  return MapRanges(disk, first, count, out, withPaths, true);
}

bool MapDiskFile(const WCHAR* path, std::vector<MappedRange>* out, uint64_t* sectors) {
  CLumoFile disk(path, nullptr, CLumoFile::Unopened{});
  disk.AcceptExtensions();
  disk.OpenForReading();
  *sectors = disk.TotalSectors();
  return MapDisk(disk, 0, disk.TotalSectors(), out);
}

}  // namespace lumo
