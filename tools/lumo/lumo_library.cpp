#include "tools/lumo/lumo_library.h"

#include <cstdio>

#include "tools/lumo/command.h"
#include "tools/lumo/error_names.h"
#include "tools/lumo/host_object.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

// The largest logical sector size this host handles; a request must still
// hold whole sectors.
constexpr uint32_t kMaxSectorSize = 1u << 20;

int32_t& Cell() {
  static int32_t cell = 0;
  static const bool registered = (Lumo_SetErrorBuffer(&cell), true);
  (void)registered;
  return cell;
}

std::string SectorRange(uint64_t sector, uint32_t count) {
  if (count == 1) return "sector " + std::to_string(sector);
  return "sectors " + std::to_string(sector) + " to " + std::to_string(sector + count - 1);
}

}  // namespace

void ClearErrorCell() { Cell() = 0; }
int32_t ErrorCellCode() { return Cell(); }

std::unique_ptr<Disk> Disk::Open(const fs::path& path, const std::string& shown) {
  const LumoPath libraryPath = ToLumoPath(path);
  ClearErrorCell();
  LumoIOObject* object = CreateLumoIOObject(libraryPath.c_str(), nullptr);
  if (object == nullptr) {
    if (ErrorCellCode() == kSharingViolation) throw Failure(shown + " is in use by another program");
    throw Failure("cannot open the disk " + shown + ": " + DescribeErrorCode(ErrorCellCode()));
  }
  std::unique_ptr<Disk> disk(new Disk(object));
  disk->shown_ = shown;
  if (ErrorCellCode() != 0) {
    std::fprintf(stderr, "lumo: warning: %s opened, but the library reported %s on the way\n",
                 shown.c_str(), DescribeErrorCode(ErrorCellCode()).c_str());
  }
  ClearErrorCell();
  if (object->slots->GetDiskInfo(object, &disk->info_) != 1) {
    throw Failure("the disk " + shown + " gave no disk information");
  }
  disk->sectorSize_ = object->slots->GetSectorSize(object);
  return disk;
}

uint32_t Disk::SectorsPerRequest() const {
  if (sectorSize_ == 0 || sectorSize_ > kMaxSectorSize) {
    throw Failure("the disk " + shown_ + " has a sector size of " + std::to_string(sectorSize_) +
                  " bytes, which lumo cannot move sectors of");
  }
  return kRequestBytes / sectorSize_;
}

Disk::~Disk() { object_->slots->Destroy(object_, 1); }

std::string Disk::LibraryPath() const { return LumoPathToUtf8(object_->slots->GetPath(object_)); }

CLumoFile* Disk::Inner() const { return lumo::DiskOfObject(object_); }

void Disk::Read(uint64_t sector, uint32_t count, void* buffer) {
  ClearErrorCell();
  if (object_->slots->ReadSectors(object_, sector, count, buffer) != 1) {
    throw Failure("reading " + SectorRange(sector, count) + " of " + shown_ + " failed: " +
                  DescribeErrorCode(ErrorCellCode()));
  }
}

void Disk::Write(uint64_t sector, uint32_t count, const void* data) {
  ClearErrorCell();
  if (object_->slots->WriteSectors(object_, sector, count, data) != 1) {
    throw Failure("writing " + SectorRange(sector, count) + " of " + shown_ + " failed: " +
                  DescribeErrorCode(ErrorCellCode()));
  }
}

void Disk::Close() {
  ClearErrorCell();
  if (object_->slots->Close(object_) != 1 || ErrorCellCode() != 0) {
    throw Failure("closing " + shown_ + " failed while making its changes durable: " +
                  DescribeErrorCode(ErrorCellCode()));
  }
}

bool CreateDisk(const CreateRequest& request, ProgressCallback progress, int32_t* code) {
  const LumoPath path = ToLumoPath(request.innerFile);
  ClearErrorCell();
  const int32_t result =
      CreateLumoFile(path.c_str(), nullptr, request.sectors, request.plain ? 1 : 0,
                     request.split ? 1 : 0, request.uid ? request.uid->data() : nullptr, nullptr,
                     progress);
  *code = ErrorCellCode();
  return result == 1;
}

}  // namespace lumo_cli
