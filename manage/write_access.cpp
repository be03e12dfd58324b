#include "manage/write_access.h"

#include "disk/lumo_file.h"
#include "image/image_file.h"

namespace lumo {

bool OpenDiskImages(CLumoFile& disk) {
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    CLumoFileBase* image = disk.ImageOf(i);
    if (image != nullptr && !image->Open()) return false;
    disk.KeepOpenWithinBound(i);
  }
  return true;
}

bool DiskTakesWrites(CLumoFile& disk) {
  // The disk itself is read-only for a snapshot that has a child: a write
  // beneath the child would change what the child reads.
  if (!disk.IsOpen() || disk.IsReadOnly()) return false;
  if (!OpenDiskImages(disk)) return false;
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    const CLumoFileBase* image = disk.ImageOf(i);
    if (image != nullptr && image->IsReadOnly()) return false;
  }
  return true;
}

}  // namespace lumo
