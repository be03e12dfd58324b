#include "manage/allocation_map.h"

#include <algorithm>
#include <map>

#include "common/error_cell.h"
#include "common/little_endian.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "image/image_file.h"
#include "image/image_format.h"

namespace lumo {
namespace {

// A lone image works through the disk's own handle, under a marker name.
std::string ImagePath(const CLumoFile& disk, const CLumoFileBase& image) {
  return Utf8String(WideEqual(image.m_path, kOpenFromParent) ? disk.m_path : image.m_path);
}

// The image (if any) that holds storage sector `local` as reads see it, and
// how many sectors from there share the answer.
struct Holder {
  const CLumoFileBase* image;  // null: the chain reads zeros
  uint64_t offset;
  uint64_t run;
};

bool Locate(CLumoFileBase* top, uint64_t local, uint64_t most, Holder* holder) {
  holder->image = nullptr;
  holder->offset = 0;
  holder->run = most;
  for (CLumoFileBase* image = top; image != nullptr; image = image->m_parent) {
    if (!image->Open()) return false;
    if (image->m_imageType == IMAGE_PLAIN) {
      holder->image = image;
      holder->offset = local * image->m_sectorSize;
      return true;
    }
    const uint64_t block = local / image->m_blockSectors;
    const uint64_t within = local % image->m_blockSectors;
    holder->run = std::min(holder->run, image->m_blockSectors - within);
    // Reads fail past a table, so the map does too rather than call it
    // zeros.
    if (block >= LoadLe32(image->m_header + kOffBatEntries)) {
      StoreError(ERR_READ_FAILED);
      return false;
    }
    const uint32_t entry = LoadLe32(reinterpret_cast<const uint8_t*>(image->m_bat) + 4 * block);
    if (entry == 0) continue;
    // The empty mark hides no block from reads, so none from the map.
    holder->image = image;
    holder->offset = static_cast<uint64_t>(entry) * image->m_batUnit + within * image->m_sectorSize;
    return true;
  }
  return true;
}

// `sameFile`: the range lies in the file of the last one.
void Append(std::vector<MappedRange>* out, MappedRange range, uint32_t sectorSize, bool sameFile) {
  if (!out->empty()) {
    MappedRange& last = out->back();
    const bool joins =
        last.allocated == range.allocated && last.start + last.count == range.start &&
        (!range.allocated ||
         (sameFile && last.offset + last.count * sectorSize == range.offset));
    if (joins) {
      last.count += range.count;
      return;
    }
  }
  out->push_back(std::move(range));
}

// The image of the storage holding `sector`, or null; `*end` becomes the end
// of that storage.
CLumoFileBase* ImageAt(CLumoFile& disk, uint64_t sector, uint64_t* end) {
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    disk.m_imageList.GetAt(i, &image);
    if (image != nullptr && sector >= image->m_startSector && sector < image->m_endSector) {
      *end = image->m_endSector;
      return image;
    }
  }
  return nullptr;
}

}  // namespace

bool MapDisk(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
             bool withPaths) {
  out->clear();
  if (!disk.Open()) {
    StoreError(ERR_OPEN_FAILED);
    return false;
  }
  if (first > disk.m_totalSectors || count > disk.m_totalSectors - first) {
    StoreError(ERR_SECTOR_RANGE);
    return false;
  }
  std::map<const CLumoFileBase*, std::string> paths;
  const CLumoFileBase* lastHolder = nullptr;
  const uint64_t end = first + count;
  uint64_t sector = first;
  while (sector < end) {
    uint64_t storageEnd = 0;
    CLumoFileBase* image = ImageAt(disk, sector, &storageEnd);
    Holder holder;
    // Sectors that no storage holds fail reads.
    if (image == nullptr) StoreError(ERR_READ_FAILED);
    if (image == nullptr ||
        !Locate(image, sector - image->m_startSector, std::min(end, storageEnd) - sector,
                &holder)) {
      out->clear();
      return false;
    }
    MappedRange range{sector, holder.run, holder.image != nullptr, std::string(), 0};
    bool sameFile = holder.image == lastHolder;
    if (holder.image != nullptr) {
      if (withPaths) {
        auto known = paths.find(holder.image);
        if (known == paths.end()) {
          known = paths.emplace(holder.image, ImagePath(disk, *holder.image)).first;
        }
        range.image = known->second;
        sameFile = !out->empty() && out->back().image == range.image;
      }
      range.offset = holder.offset;
      lastHolder = holder.image;
    }
    Append(out, std::move(range), image->m_sectorSize, sameFile);
    sector += holder.run;
  }
  return true;
}

bool MapDiskFile(const WCHAR* path, std::vector<MappedRange>* out, uint64_t* sectors) {
  CLumoFile disk(path, nullptr, 0, 0, 0, nullptr);
  *sectors = disk.m_totalSectors;
  return MapDisk(disk, 0, disk.m_totalSectors, out);
}

}  // namespace lumo
