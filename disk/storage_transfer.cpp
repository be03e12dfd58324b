#include "disk/lumo_file.h"

#include "common/error_cell.h"
#include "image/image_file.h"

namespace {

// Cuts the request at storage boundaries: one image call per storage touched,
// each straight into or out of the caller's buffer. The caller has opened the
// disk and checked the first sector against its size.
template <typename Byte, typename Move>
uint32_t Transfer(CLumoFile& disk, uint64_t sector, Byte* buffer, uint32_t count, Move move) {
  bool stoppedShort = false;
  const uint64_t moved = disk.EachStoragePiece(
      sector, count, count, [&](CLumoFileBase* image, uint64_t offset, uint32_t n) {
        if (move(image, offset, buffer, n) != n) {
          stoppedShort = true;
          return false;
        }
        buffer += static_cast<uint64_t>(n) * disk.m_logicalSectorSize;
        return true;
      });
  // A piece that stops short fails the whole request, even though earlier
  // pieces already reached the buffer or the disk.
  return stoppedShort ? 0 : static_cast<uint32_t>(moved);
}

// Whether each image is there and starts at or after the end of the one
// before it: then the one image that holds a sector is also the first.
bool InOrder(const CDynArray<CLumoFileBase*>& images) {
  uint64_t end = 0;
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < images.GetCount(); ++i) {
    images.GetAt(i, &image);
    if (image == nullptr || image->m_startSector < end ||
        image->m_endSector < image->m_startSector) {
      return false;
    }
    end = image->m_endSector;
  }
  return true;
}

// The first image that holds `sector`, or -1.
int32_t Walk(const CDynArray<CLumoFileBase*>& images, uint64_t sector) {
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < images.GetCount(); ++i) {
    images.GetAt(i, &image);
    if (image != nullptr && image->m_startSector <= sector && sector < image->m_endSector) {
      return i;
    }
  }
  return -1;
}

// The same answer, by halves, for images in order: the last image that
// starts at or before `sector` is the only one that can hold it.
int32_t Search(const CDynArray<CLumoFileBase*>& images, uint64_t sector) {
  int32_t low = 0;
  int32_t high = images.GetCount();  // the first image known to start after `sector`
  CLumoFileBase* image = nullptr;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    images.GetAt(middle, &image);
    if (image->m_startSector <= sector) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) return -1;
  images.GetAt(low - 1, &image);
  return sector < image->m_endSector ? low - 1 : -1;
}

}  // namespace

uint32_t CLumoFile::Read(uint64_t sector, void* buffer, uint32_t count) {
  if (!Open()) return 0;
  if (sector >= m_totalSectors) {
    lumo::StoreError(ERR_SECTOR_RANGE);
    return 0;
  }
  return Transfer(*this, sector, static_cast<uint8_t*>(buffer), count,
                  [](CLumoFileBase* image, uint64_t offset, uint8_t* at, uint32_t n) {
                    return image->ReadBlocks(offset, at, n);
                  });
}

uint32_t CLumoFile::Write(uint64_t sector, const void* buffer, uint32_t count) {
  if (!Open()) return 0;
  // Before the range check: a read-only disk refuses every write as such.
  if (IsReadOnly()) {
    lumo::StoreError(ERR_READ_ONLY);
    return 0;
  }
  if (sector >= m_totalSectors) {
    lumo::StoreError(ERR_SECTOR_RANGE);
    return 0;
  }
  return Transfer(*this, sector, static_cast<const uint8_t*>(buffer), count,
                  [](CLumoFileBase* image, uint64_t offset, const uint8_t* at, uint32_t n) {
                    return image->WriteBlocks(offset, at, n);
                  });
}

int32_t CLumoFile::SearchStorage(uint64_t sector) const {
  // A walk per storage crossed would make reading a disk of many storages
  // cost the square of their number.
  return m_storageOrder == kInOrder ? Search(m_imageList, sector) : Walk(m_imageList, sector);
}

int32_t CLumoFile::FindStorage(uint64_t sector, uint32_t count, uint64_t* offset, uint32_t* fits) {
  if (m_cachedIndex == -1 || sector < m_cachedStart || sector >= m_cachedEnd) {
    if (m_storageOrder == kOrderUnknown) {
      m_storageOrder = InOrder(m_imageList) ? kInOrder : kOutOfOrder;
    }
    const int32_t found = SearchStorage(sector);
    if (found == -1) return -1;
    CLumoFileBase* image = nullptr;
    m_imageList.GetAt(found, &image);
    m_cachedStart = image->m_startSector;
    m_cachedEnd = image->m_endSector;
    m_cachedIndex = found;
  }
  const uint64_t left = m_cachedEnd - sector;
  *offset = sector - m_cachedStart;
  *fits = left < count ? static_cast<uint32_t>(left) : count;
  return m_cachedIndex;
}

bool CLumoFile::PrepareSharedUse() {
  if (!Open() || m_imageList.GetCount() > kOpenImageBound) return false;
  if (m_storageOrder == kOrderUnknown) {
    m_storageOrder = InOrder(m_imageList) ? kInOrder : kOutOfOrder;
  }
  int32_t open = 0;
  for (int32_t i = 0; i < m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = ImageOf(i);
    if (image == nullptr || !image->PrepareSharedUse()) return false;
    for (; image != nullptr; image = image->Parent()) ++open;
    // More than the bound would have images closed and opened on the way.
    if (open > kOpenImageBound) return false;
  }
  return true;
}

CLumoFileBase* CLumoFile::SharedPiece(uint64_t sector, uint32_t count, uint64_t* offset,
                                      uint32_t* fits) const {
  const int32_t index = SearchStorage(sector);
  CLumoFileBase* image = index == -1 ? nullptr : ImageOf(index);
  if (image == nullptr) return nullptr;
  const uint64_t left = image->EndSector() - sector;
  *offset = sector - image->StartSector();
  *fits = left < count ? static_cast<uint32_t>(left) : count;
  return image;
}

uint32_t CLumoFile::ReadShared(uint64_t sector, void* buffer, uint32_t count) {
  if (sector >= m_totalSectors) {
    lumo::StoreError(ERR_SECTOR_RANGE);
    return 0;
  }
  uint8_t* at = static_cast<uint8_t*>(buffer);
  uint32_t moved = 0;
  while (moved < count) {
    uint64_t offset = 0;
    uint32_t fits = 0;
    CLumoFileBase* image = SharedPiece(sector + moved, count - moved, &offset, &fits);
    if (image == nullptr) return moved;
    // As in Transfer: a piece that stops short fails the whole request.
    if (image->ReadBlocks(offset, at, fits) != fits) return 0;
    moved += fits;
    at += static_cast<uint64_t>(fits) * m_logicalSectorSize;
  }
  return moved;
}

CLumoFile::SharedWrite CLumoFile::WriteShared(uint64_t sector, const void* buffer, uint32_t count) {
  // What would be refused is left to Write, which says why.
  if (IsReadOnly() || sector >= m_totalSectors) return kSharedNeedsAlone;
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  uint32_t moved = 0;
  while (moved < count) {
    uint64_t offset = 0;
    uint32_t fits = 0;
    CLumoFileBase* image = SharedPiece(sector + moved, count - moved, &offset, &fits);
    if (image == nullptr) return kSharedNeedsAlone;
    const CLumoFileBase::SharedWrite wrote = image->WriteAllocated(offset, at, fits);
    if (wrote == CLumoFileBase::kWriteFailed) return kSharedFailed;
    if (wrote == CLumoFileBase::kNeedsAllocation) return kSharedNeedsAlone;
    moved += fits;
    at += static_cast<uint64_t>(fits) * m_logicalSectorSize;
  }
  return kSharedWritten;
}

CLumoFileBase* CLumoFile::StorageImageAt(uint64_t sector, uint32_t count, uint64_t* offset,
                                         uint32_t* fits) {
  const int32_t index = FindStorage(sector, count, offset, fits);
  return index == -1 ? nullptr : ImageOf(index);
}

const WCHAR* CLumoFile::ImageFilePath(const CLumoFileBase& image) const {
  return image.UsesLentHandle() ? m_path : image.Path();
}
