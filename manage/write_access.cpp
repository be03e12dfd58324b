#include "manage/write_access.h"

#include "common/ascii.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"

namespace lumo {
namespace {

// A GUID text held in UTF-16 against one held in UTF-8, without regard to
// case; GUID texts are ASCII.
bool SameGuid(const WCHAR* wide, const char* narrow) {
  size_t i = 0;
  for (; wide[i] != 0 && LowerAscii<WCHAR>(wide[i]) == static_cast<WCHAR>(LowerAscii(narrow[i]));
       ++i) {
  }
  return wide[i] == 0 && narrow[i] == 0;
}

bool OpenedSnapshotHasChild(const CLumoFile& disk) {
  if (disk.m_snapshotGuid[0] == 0) return false;
  for (int32_t i = 0; i < disk.m_snapshotList.GetCount(); ++i) {
    tag_ParallelsDiskSnapshots shot;
    disk.m_snapshotList.GetAt(i, &shot);
    shot.parentGuid[sizeof shot.parentGuid - 1] = 0;
    if (SameGuid(disk.m_snapshotGuid, shot.parentGuid)) return true;
  }
  return false;
}

}  // namespace

bool OpenDiskImages(CLumoFile& disk) {
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = nullptr;
    disk.m_imageList.GetAt(i, &image);
    if (image != nullptr && !image->Open()) return false;
  }
  return true;
}

bool DiskTakesWrites(CLumoFile& disk) {
  if (disk.m_hFile == INVALID_HANDLE_VALUE || disk.m_readOnly != 0) return false;
  if (!OpenDiskImages(disk) || OpenedSnapshotHasChild(disk)) return false;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = nullptr;
    disk.m_imageList.GetAt(i, &image);
    if (image != nullptr && image->m_readOnly != 0) return false;
  }
  return true;
}

}  // namespace lumo
