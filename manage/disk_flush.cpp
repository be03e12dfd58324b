#include "manage/disk_flush.h"

#include "common/error_cell.h"
#include "common/records.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"

namespace lumo {
namespace {

bool Sync(HANDLE file) {
  if (FlushFileBuffers(file)) return true;
  StoreLastSystemError();
  return false;
}

// Data first, then the header and table that point at it, then those: a
// crash at any moment leaves the table naming only blocks already on disk.
bool FlushImage(CLumoFileBase& image) {
  if (!Sync(image.m_hFile)) return false;
  if (image.m_imageType != IMAGE_COMPRESSED) return true;
  return image.Flush() && Sync(image.m_hFile);
}

}  // namespace

bool FlushDisk(CLumoFile& disk) {
  if (disk.m_hFile == INVALID_HANDLE_VALUE) return true;
  bool flushed = true;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = nullptr;
    disk.m_imageList.GetAt(i, &image);
    // Parents are only read, and an image that never opened or that may not
    // be written holds nothing unwritten.
    if (image == nullptr || !image->IsOpen() || image->m_readOnly != 0) continue;
    // Every image is tried: one that fails does not keep the others' tables
    // from reaching their files.
    if (!FlushImage(*image)) flushed = false;
  }
  return flushed;
}

}  // namespace lumo
