// The check of a whole disk: its descriptor (storages, image files, the
// snapshot chain), then every image file of every storage and snapshot.
#ifndef ZARNLUMO_MANAGE_DISK_CHECK_H_
#define ZARNLUMO_MANAGE_DISK_CHECK_H_

#include <vector>

#include "manage/check_problem.h"
#include "manage/image_check.h"
#include "platform/platform.h"

namespace lumo {

struct DiskCheck {
  CheckReport report;
  // The image files that exist, with what the disk expects of each.
  std::vector<StorageImage> images;
};

// Checks the disk at `path` (a file inside a bundle, an image file, or a lone
// image), reading only. Sets out->report.ran to false, with the reason, when
// the disk or one of its files cannot be read.
void CheckDisk(const WCHAR* path, DiskCheck* out);

// Whether the folder of `path` is named like a bundle and holds image files.
bool IsBundleWithPieces(const WCHAR* path);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_CHECK_H_
