// The library as lumo uses it: a disk object reached through the slots of
// ZarnLumo.h as a third-party host sees it, or manage/'s handle on a disk
// where the exports do not reach (its report, its allocation map); one
// error cell for both.
#ifndef ZARNLUMO_TOOLS_LUMO_LUMO_LIBRARY_H_
#define ZARNLUMO_TOOLS_LUMO_LUMO_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ZarnLumo.h"
#include "manage/disk.h"
#include "tools/lumo/system.h"
#include "tools/lumo/uid_text.h"

namespace lumo_cli {

// Bytes moved per read or write request: large, so the library's cost per
// call does not count, yet small enough that a buffer one thread has just
// filled is still in the processor's cache when the other copies it out
// (an 8 MiB buffer made an export a sixth slower).
constexpr uint32_t kRequestBytes = 1u << 20;

// The process's one error cell, registered with the library on first use.
// Every call into the library clears it first, so a code names that call's
// failure.
void ClearErrorCell();
int32_t ErrorCellCode();

class Disk {
 public:
  // Opens the disk whose file is `path`; `shown` names it in messages.
  // Throws Failure when the library cannot open it. A code left behind by a
  // disk that did open (a descriptor that could not be read, say) is shown as
  // a warning on standard error.
  static std::unique_ptr<Disk> Open(const fs::path& path, const std::string& shown);
  // The same through manage/'s handle with `access` (kRead: every file for
  // reading alone, beside other readers; kWrite refuses a disk another
  // program holds, also for reading alone). With `report`, the disk is
  // described into it on the way.
  static std::unique_ptr<Disk> OpenManaged(const fs::path& path, const std::string& shown,
                                           lumo::Disk::Access access,
                                           lumo::DiskReport* report = nullptr);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  const IODiskInfo& Info() const { return info_; }
  uint64_t TotalSectors() const { return info_.totalSectors; }
  uint32_t SectorSize() const { return sectorSize_; }
  // Sectors per request of kRequestBytes; throws Failure for a sector size
  // that no request can hold (0, or beyond 1 MiB).
  uint32_t SectorsPerRequest() const;
  // The path the library resolved.
  std::string LibraryPath() const;
  // manage/'s handle for what the three exports do not reach (the
  // allocation map); null for a disk opened through the exports. Call it
  // from the thread that reads.
  lumo::Disk* Managed() const { return managed_.get(); }

  // Throw Failure naming the sectors and the error cell's code.
  void Read(uint64_t sector, uint32_t count, void* buffer);
  void Write(uint64_t sector, uint32_t count, const void* data);
  // Closes the disk, which writes back the images' changed headers and
  // tables; throws Failure when the library reports that this failed.
  void Close();

 private:
  Disk() = default;
  // Names the opened disk in messages and warns of a code its open left.
  void Opened(const std::string& shown, int32_t note);

  LumoIOObject* object_ = nullptr;
  std::unique_ptr<lumo::Disk> managed_;
  IODiskInfo info_{};
  uint32_t sectorSize_ = 0;
  std::string shown_;
};

struct CreateRequest {
  fs::path innerFile;
  uint64_t sectors = 0;
  bool plain = false;
  bool split = false;
  std::optional<UidBytes> uid;
};

// 1 when the disk was created. On failure `*code` receives the error cell.
bool CreateDisk(const CreateRequest& request, ProgressCallback progress, int32_t* code);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_LUMO_LIBRARY_H_
