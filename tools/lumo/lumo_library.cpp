/*
 * Puts two ways of holding a disk behind one class: a library object called through its slots
 * table, or a managed handle. Reading, writing, closing and asking for the path each pick the
 * route by whether managed_ is set. Both opening functions fill in the disk information and sector
 * size once, and the accessors answer from those copies. Failures become a thrown Failure, mostly
 * carrying the code from one shared error cell, which has to be cleared before a call for its code
 * to mean anything. Creating a disk stands apart and hands its result and code back to the caller.
 */
#include "tools/lumo/lumo_library.h"

#include <cstdio>

#include "manage/system_error_text.h"
#include "tools/lumo/command.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

// The largest logical sector size this host handles; a request must still
// hold whole sectors.
constexpr uint32_t kMaxSectorSize = 1u << 20;

int32_t& Cell() {
  static int32_t cell = 0;
  // The comma expression makes registration part of a static's initialisation, so it runs once
  // however often Cell() is called. The cell is static too, so the registered address stays valid
  // after this returns.
  static const bool registered = (Lumo_SetErrorBuffer(&cell), true);
  (void)registered;
  return cell;
}

// Both ends are inclusive: sector 2048 with a count of 8 reads "sectors 2048 to 2055".
std::string SectorRange(uint64_t sector, uint32_t count) {
  if (count == 1) return "sector " + std::to_string(sector);
  return "sectors " + std::to_string(sector) + " to " + std::to_string(sector + count - 1);
}

[[noreturn]] void OpenFailed(const std::string& shown, int32_t code, bool heldForReading = false) {
  if (code == lumo::kSharingViolationCode) {
    throw Failure(shown + " is in use by another program" +
                      (heldForReading ? std::string(" ") + lumo::kHeldForReading : std::string()),
                  code);
  }
  throw Failure("cannot open the disk " + shown + ": " + lumo::DescribeErrorCode(code), code);
}

}  // namespace

void ClearErrorCell() { Cell() = 0; }
int32_t ErrorCellCode() { return Cell(); }

std::unique_ptr<Disk> Disk::Open(const fs::path& path, const std::string& shown) {
  const LumoPath libraryPath = ToLumoPath(path);
  ClearErrorCell();
  LumoIOObject* object = CreateLumoIOObject(libraryPath.c_str(), nullptr);
  if (object == nullptr) OpenFailed(shown, ErrorCellCode());
  // The constructor is private, so std::make_unique could not call it. Once object_ is set, a
  // throw further down still destroys the library object through ~Disk.
  std::unique_ptr<Disk> disk(new Disk);
  disk->object_ = object;
  disk->Opened(shown, ErrorCellCode());
  // The open's code has been reported by now; clearing it keeps it from passing for one left by
  // the next call.
  ClearErrorCell();
  if (object->slots->GetDiskInfo(object, &disk->info_) != 1) {
    throw Failure("the disk " + shown + " gave no disk information");
  }
  disk->sectorSize_ = object->slots->GetSectorSize(object);
  return disk;
}

std::unique_ptr<Disk> Disk::OpenManaged(const fs::path& path, const std::string& shown,
                                        lumo::Disk::Access access, lumo::DiskReport* report) {
  const LumoPath libraryPath = ToLumoPath(path);
  ClearErrorCell();
  std::unique_ptr<Disk> disk(new Disk);
  const lumo::Status status =
      report != nullptr
          ? lumo::Disk::OpenDescribed(libraryPath.c_str(), access, &disk->managed_, report)
          : lumo::Disk::Open(libraryPath.c_str(), access, &disk->managed_);
  // A missing handle, not a bad status, marks a failed open. A handle with a bad status falls
  // through to the disk information failure below.
  if (disk->managed_ == nullptr) {
    // The library's own account when it names a file (a link it refused).
    if (status.message().find(lumo::kLinkOutOfBundle) != std::string::npos) {
      throw Failure("cannot open the disk " + shown + ": " + status.message());
    }
    OpenFailed(shown, status.code(),
               status.message().find(lumo::kHeldForReading) != std::string::npos);
  }
  if (!status.ok()) throw Failure("the disk " + shown + " gave no disk information");
  disk->Opened(shown, disk->managed_->OpenNote());
  disk->info_ = disk->managed_->Info();
  disk->sectorSize_ = disk->managed_->SectorSize();
  return disk;
}

void Disk::Opened(const std::string& shown, int32_t note) {
  shown_ = shown;
  if (note != 0) {
    std::fprintf(stderr, "lumo: warning: %s opened, but the library reported %s on the way\n",
                 shown.c_str(), lumo::DescribeErrorCode(note).c_str());
  }
}

// The upper limit equals kRequestBytes, so the quotient is at least 1: 512-byte sectors give 2048
// per request, 4096-byte ones 256. The zero test also guards the division.
uint32_t Disk::SectorsPerRequest() const {
  if (sectorSize_ == 0 || sectorSize_ > kMaxSectorSize) {
    throw Failure("the disk " + shown_ + " has a sector size of " + std::to_string(sectorSize_) +
                  " bytes, which lumo cannot move sectors of");
  }
  return kRequestBytes / sectorSize_;
}

// A managed disk leaves object_ null and is released by its unique_ptr. Nothing is reported from
// here, so a caller that must know its changes were written calls Close() first.
Disk::~Disk() {
  if (object_ != nullptr) object_->slots->Destroy(object_, 1);
}

std::string Disk::LibraryPath() const {
  return LumoPathToUtf8(managed_ != nullptr ? managed_->Path() : object_->slots->GetPath(object_));
}

// Success is judged by the status or by a slot result of 1, but the code in the message comes from
// the error cell on both routes.
void Disk::Read(uint64_t sector, uint32_t count, void* buffer) {
  ClearErrorCell();
  const bool read = managed_ != nullptr
                        ? managed_->Read(sector, count, buffer).ok()
                        : object_->slots->ReadSectors(object_, sector, count, buffer) == 1;
  if (read) return;
  throw Failure("reading " + SectorRange(sector, count) + " of " + shown_ +
                    " failed: " + lumo::DescribeErrorCode(ErrorCellCode()),
                ErrorCellCode());
}

void Disk::Write(uint64_t sector, uint32_t count, const void* data) {
  ClearErrorCell();
  const bool written = managed_ != nullptr
                           ? managed_->Write(sector, count, data).ok()
                           : object_->slots->WriteSectors(object_, sector, count, data) == 1;
  if (written) return;
  throw Failure("writing " + SectorRange(sector, count) + " of " + shown_ +
                    " failed: " + lumo::DescribeErrorCode(ErrorCellCode()),
                ErrorCellCode());
}

void Disk::Close() {
  ClearErrorCell();
  // Through the slots, a result of 1 is not enough: a code left in the cell during the close also
  // counts as failure, which is why the cell must be cleared just before.
  const bool closed = managed_ != nullptr
                          ? managed_->Close().ok()
                          : object_->slots->Close(object_) == 1 && ErrorCellCode() == 0;
  if (closed) return;
  throw Failure("closing " + shown_ + " failed while making its changes durable: " +
                    lumo::DescribeErrorCode(ErrorCellCode()),
                ErrorCellCode());
}

// Does not throw for a failed creation; `*code` is written on success as well, so the return value
// decides. Without a uid the library is passed null.
bool CreateDisk(const CreateRequest& request, ProgressCallback progress, int32_t* code) {
  const LumoPath path = ToLumoPath(request.innerFile);
  ClearErrorCell();
  const int32_t result = CreateLumoFile(
      path.c_str(), nullptr, request.sectors, request.plain ? 1 : 0, request.split ? 1 : 0,
      request.uid ? request.uid->data() : nullptr, nullptr, progress);
  *code = ErrorCellCode();
  return result == 1;
}

}  // namespace lumo_cli
