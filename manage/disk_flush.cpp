#include "manage/disk_flush.h"

#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "common/records.h"

namespace lumo {

bool FlushDisk(CLumoFile& disk) {
  if (disk.m_hFile == INVALID_HANDLE_VALUE) return true;
  bool flushed = true;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = nullptr;
    disk.m_imageList.GetAt(i, &image);
    // Parents are only read, and an image that never opened, that may not be
    // written, or that is plain holds nothing in memory.
    if (image == nullptr || !image->IsOpen() || image->m_readOnly != 0 ||
        image->m_imageType != IMAGE_COMPRESSED) {
      continue;
    }
    // Every image is tried: one that fails does not keep the others' tables
    // from reaching their files.
    if (!image->Flush()) flushed = false;
  }
  return flushed;
}

}  // namespace lumo
