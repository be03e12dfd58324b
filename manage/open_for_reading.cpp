#include "manage/open_for_reading.h"

#include <memory>

#include "disk/lumo_file.h"

namespace lumo {

CLumoFile* OpenDiskForReading(const WCHAR* path) {
  // A size other than 0 keeps the constructor from opening the disk for
  // writing; the open below replaces it with the disk's own.
  auto disk = std::make_unique<CLumoFile>(path, nullptr, 1, 0, 0, nullptr);
  disk->OpenForReading();
  return disk.release();
}

}  // namespace lumo
