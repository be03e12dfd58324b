/*
 * Puts a Disk that several threads can use over one CLumoFile, and wraps the operations that work
 * on a disk's path in functions returning a Status. Reads, maps and writes run side by side under
 * a shared lock once the file is prepared for it; work that changes tables, opens images or closes
 * the disk takes the lock alone. Failures travel through the error code: a call clears it first,
 * so what is found there afterwards belongs to that call and can be turned into a Status with a
 * message.
 */
#include "manage/disk.h"

#include <new>
#include <utility>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "interface/disk_info.h"
#include "manage/allocation_map.h"
#include "manage/disk_check.h"
#include "manage/disk_describe.h"
#include "manage/disk_discard.h"
#include "manage/disk_flush.h"
#include "manage/image_extension.h"
#include "manage/repair.h"
#include "manage/resize.h"
#include "manage/snapshot_create.h"
#include "manage/snapshot_delete.h"
#include "manage/snapshot_revert.h"
#include "manage/write_access.h"

namespace lumo {
namespace {

// The last sector is included: sector 100 with a count of 8 gives "sectors 100 to 107".
std::string SectorRange(uint64_t sector, uint64_t count) {
  if (count == 1) return "sector " + std::to_string(sector);
  return "sectors " + std::to_string(sector) + " to " + std::to_string(sector + count - 1);
}

Status OutOfMemory(const char* doing) {
  return Status::Error(ErrorCode(), std::string("out of memory ") + doing);
}

}  // namespace

Disk::Disk(std::unique_ptr<CLumoFile> file) : file_(std::move(file)) {}

// Defined here, where CLumoFile is a complete type, as deleting it through a unique_ptr requires.
Disk::~Disk() = default;

// Takes the open disk's record; `failed` names the open in the message.
Status Disk::Finish(const char* failed) {
  // A successful open can still leave a code behind. It is kept here before the cell is cleared,
  // since GetDiskInfo needs a clean cell for its own failure.
  openNote_ = ErrorCode();
  ClearErrorCode();
  if (GetDiskInfo(*file_, &info_) == 0) return ErrorFromCell(failed);
  sectorSize_ = info_.logicalSectorSize;
  return Status::Ok();
}

// Decides after a successful open whether the disk may be used at all. A refusal closes the file,
// so the caller gets an error and no half-usable disk. Being held elsewhere matters only for
// writing; an image that leads out of the folder is refused for reading too.
Status Disk::Admit(Access access) {
  bool held = access == Access::kWrite && file_->HeldElsewhere();
  for (int32_t i = 0; i < file_->ImageCount(); ++i) {
    const CLumoFileBase* image = file_->ImageOf(i);
    if (image == nullptr) continue;
    if (image->LeadsOutOfFolder()) {
      // The path is copied before Close, because the image belongs to the file being closed.
      const std::string link = Utf8String(image->Path());
      file_->Close();
      return Status::Error(ERR_OPEN_FAILED, "the image file " + link + " " + kLinkOutOfBundle +
                                                "; the disk does not read through it");
    }
    // The loop goes on after a held image is found, so that a later image leading out of the
    // folder is still reported first.
    held |= access == Access::kWrite && image->HeldElsewhere();
  }
  if (!held) return Status::Ok();
  // Opening read-only would leave the caller believing it can write.
  const std::string path = Utf8String(file_->Path());
  file_->Close();
  return Status::Error(kSharingViolationCode,
                       path + " is in use by another program " + kHeldForReading);
}

// `*out` is set only when the open, the admission and the disk information have all succeeded; on
// every other way out it stays empty and the local Disk closes down by itself.
Status Disk::Open(const LumoPathChar* path, Access access, std::unique_ptr<Disk>* out) {
  out->reset();
  ClearErrorCode();
  try {
    const bool forReading = access == Access::kRead;
    // Built unopened, because AcceptExtensions has to be called before the open reads the disk.
    std::unique_ptr<Disk> disk(
        new Disk(std::unique_ptr<CLumoFile>(new CLumoFile(path, nullptr, CLumoFile::Unopened{}))));
    // Our tools show and check an extension; they do not keep its bitmaps.
    disk->file_->AcceptExtensions();
    if (forReading) {
      disk->file_->OpenForReading();
    } else {
      disk->file_->Open();
    }
    // Both ways of opening are judged by the handle they leave, not by a return value.
    if (disk->file_->m_hFile == INVALID_HANDLE_VALUE) return ErrorFromCell("cannot open the disk");
    Status admitted = disk->Admit(access);
    if (!admitted.ok()) return admitted;
    Status status = disk->Finish("the disk gave no disk information");
    if (status.ok()) *out = std::move(disk);
    return status;
  } catch (const std::bad_alloc&) {
    return OutOfMemory("opening the disk");
  }
}

Status Disk::OpenDescribed(const LumoPathChar* path, Access access, std::unique_ptr<Disk>* out,
                           DiskReport* report) {
  out->reset();
  ClearErrorCode();
  std::unique_ptr<CLumoFile> file;
  // DescribeDisk both fills the report and hands over the file it opened, so the disk is not
  // opened a second time. The same admission as in Open follows.
  if (!DescribeDisk(path, report, &file, access == Access::kRead)) {
    return ErrorFromCell("cannot open the disk");
  }
  std::unique_ptr<Disk> disk(new Disk(std::move(file)));
  Status admitted = disk->Admit(access);
  if (!admitted.ok()) return admitted;
  Status status = disk->Finish("the disk gave no disk information");
  if (status.ok()) *out = std::move(disk);
  return status;
}

const LumoPathChar* Disk::Path() const { return file_->m_path; }

// Takes the shared lock, first preparing the file if no thread has done so. False means the file
// cannot be shared: no lock is held then, and the caller has to work alone.
bool Disk::Shared(std::shared_lock<std::shared_mutex>* lock) {
  // The acquire pairs with the release store below, so a thread that sees true also sees all that
  // PrepareSharedUse set up.
  if (!shareable_.load(std::memory_order_acquire)) {
    auto alone = Alone();
    // Looked at again under the lock, since another thread may have prepared the file while this
    // one waited.
    if (!shareable_.load(std::memory_order_relaxed)) {
      if (!file_->PrepareSharedUse()) return false;
      shareable_.store(true, std::memory_order_release);
    }
  }
  *lock = std::shared_lock<std::shared_mutex>(mutex_);
  return true;
}

Status Disk::Read(uint64_t sector, uint32_t count, void* buffer) {
  ThreadErrorCell cell;
  ClearErrorCode();
  try {
    std::shared_lock<std::shared_mutex> shared;
    if (Shared(&shared)) {
      // Anything short of the full count is a failure, so a partly filled buffer is never reported
      // as read.
      if (file_->ReadShared(sector, buffer, count) == count) return Status::Ok();
    } else {
      auto alone = Alone();
      if (file_->Read(sector, buffer, count) == count) return Status::Ok();
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory("reading");
  }
  return ErrorFromCell("reading " + SectorRange(sector, count) + " failed");
}

Status Disk::Write(uint64_t sector, uint32_t count, const void* data) {
  ThreadErrorCell cell;
  ClearErrorCode();
  try {
    {
      // This block ends the shared lock before the exclusive one is taken below; a thread asking
      // for the exclusive lock while holding the shared one would wait for itself.
      std::shared_lock<std::shared_mutex> shared;
      if (Shared(&shared)) {
        // Of the three outcomes only the one that is neither written nor failed goes on to the
        // exclusive write; a real failure is reported at once and not tried again.
        const CLumoFile::SharedWrite wrote = file_->WriteShared(sector, data, count);
        if (wrote == CLumoFile::kSharedWritten) return Status::Ok();
        if (wrote == CLumoFile::kSharedFailed) {
          return ErrorFromCell("writing " + SectorRange(sector, count) + " failed");
        }
      }
    }
    // A new block, or a disk that cannot be shared. Pieces that went in
    // already are written again with the same data.
    auto alone = Alone();
    if (file_->Write(sector, data, count) == count) return Status::Ok();
  } catch (const std::bad_alloc&) {
    return OutOfMemory("writing");
  }
  return ErrorFromCell("writing " + SectorRange(sector, count) + " failed");
}

Status Disk::Flush() { return FlushImages(true, 0, 0); }

Status Disk::FlushRange(uint64_t sector, uint64_t count) {
  return FlushImages(false, sector, count);
}

// Works in steps: plan under the exclusive lock, sync without it, and take it again only to
// restore the plan after a failure. When `whole` is set, the range is ignored.
Status Disk::FlushImages(bool whole, uint64_t sector, uint64_t count) {
  ThreadErrorCell cell;
  ClearErrorCode();
  // Taken before the disk's lock and held to the end, so a second flush cannot plan while this one
  // is still syncing or restoring. Reads and writes do not take it and are not held up.
  std::lock_guard<std::mutex> flushing(flushMutex_);
  DiskFlushPlan plan;
  try {
    auto alone = Alone();
    // A disk not prepared for sharing is flushed whole under the lock, even when only a range was
    // asked for.
    if (!shareable_.load(std::memory_order_relaxed)) {
      if (FlushDisk(*file_)) return Status::Ok();
      return ErrorFromCell("flushing the disk failed");
    }
    if (whole) {
      PlanDiskFlush(*file_, &plan);
    } else {
      PlanRangeFlush(*file_, sector, count, &plan);
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory("flushing");
  }
  // The images are synced with no lock held: writes go on meanwhile.
  if (CarryOutDiskFlush(&plan)) return Status::Ok();
  // The status is made before the plan is restored, so that nothing done there can change the code
  // it reports.
  Status failed = ErrorFromCell("flushing the disk failed");
  auto alone = Alone();
  RestoreDiskFlush(plan);
  return failed;
}

Status Disk::Map(uint64_t first, uint64_t count, std::vector<MappedRange>* out, bool withPaths) {
  ThreadErrorCell cell;
  ClearErrorCode();
  // Declared outside the condition so that the lock lasts while the tables are walked.
  std::shared_lock<std::shared_mutex> shared;
  if (Shared(&shared)) {
    if (MapSharedDisk(*file_, first, count, out, withPaths)) return Status::Ok();
  } else {
    auto alone = Alone();
    if (MapDisk(*file_, first, count, out, withPaths)) return Status::Ok();
  }
  return ErrorFromCell("mapping the disk's sectors failed");
}

Status Disk::OpenImages() {
  ThreadErrorCell cell;
  ClearErrorCode();
  auto alone = Alone();
  if (OpenDiskImages(*file_)) return Status::Ok();
  return ErrorFromCell("cannot open the disk's images");
}

bool Disk::TakesWrites() {
  ThreadErrorCell cell;
  auto alone = Alone();
  return DiskTakesWrites(*file_);
}

WriteVerdict Disk::WriteAccess() {
  ThreadErrorCell cell;
  ClearErrorCode();
  auto alone = Alone();
  // An open disk has its images opened first, so the verdict rests on all of them; a disk that is
  // not open goes straight to the judgement.
  if (file_->IsOpen() && !OpenDiskImages(*file_)) {
    WriteVerdict verdict;
    verdict.code = ErrorCode();
    verdict.message = "an image of the disk cannot be opened: " + DescribeErrorCode(verdict.code);
    return verdict;
  }
  return JudgeWriteAccess(*file_);
}

Status Disk::Close() {
  ThreadErrorCell cell;
  ClearErrorCode();
  auto alone = Alone();
  // Cleared under the exclusive lock, so the preparation made for the closed file is not relied on
  // afterwards.
  shareable_.store(false, std::memory_order_relaxed);
  // Success needs both a good return value and an empty cell: a close that worked but left a code
  // behind is reported as a failure to make the changes durable.
  if (file_->Close() != 0 && ErrorCode() == 0) return Status::Ok();
  return ErrorFromCell("closing the disk failed while making its changes durable");
}

Status Disk::Discard(uint64_t sector, uint64_t count) {
  ThreadErrorCell cell;
  ClearErrorCode();
  // Tables change: no read or write may look at them meanwhile.
  auto alone = Alone();
  try {
    if (DiscardSectors(*file_, sector, count)) return Status::Ok();
  } catch (const std::bad_alloc&) {
    return OutOfMemory("discarding");
  }
  return ErrorFromCell("discarding " + SectorRange(sector, count) + " failed");
}

Status Disk::Zero(uint64_t sector, uint64_t count, bool mayTrim, bool fast) {
  ThreadErrorCell cell;
  ClearErrorCode();
  auto alone = Alone();
  try {
    if (ZeroSectors(*file_, sector, count, mayTrim, fast)) return Status::Ok();
  } catch (const std::bad_alloc&) {
    return OutOfMemory("zeroing");
  }
  // This code gets a message of its own, so a caller who asked for fast zeroing can tell a refusal
  // from a write that went wrong and fall back to writing zeros.
  if (ErrorCode() == kNotSupportedCode) {
    return Status::Error(kNotSupportedCode, "zeroing " + SectorRange(sector, count) +
                                                " would write data, so it is not fast");
  }
  return ErrorFromCell("zeroing " + SectorRange(sector, count) + " failed");
}

// The scope object is made with this one and goes with it, so its effect lasts exactly as long as
// the SharedReading does.
SharedReading::SharedReading() : scope_(new ReadingBesideWriters) {}

SharedReading::~SharedReading() = default;

Status MapWholeDisk(const LumoPathChar* path, std::vector<MappedRange>* out, uint64_t* sectors) {
  ClearErrorCode();
  if (MapDiskFile(path, out, sectors)) return Status::Ok();
  return ErrorFromCell("cannot map the disk");
}

namespace {

// An ok status says only that the check ran. Problems it found in the disk are in the report,
// which is filled in either case, so callers must look there too.
Status CheckStatus(const DiskCheck& check, CheckReport* report) {
  *report = check.report;
  return report->ran ? Status::Ok() : ErrorWithProblem(report->failure);
}

}  // namespace

Status CheckDiskFiles(const LumoPathChar* path, CheckReport* report) {
  ClearErrorCode();
  DiskCheck check;
  CheckDisk(path, &check);
  return CheckStatus(check, report);
}

Status RepairDiskFiles(const LumoPathChar* path, CheckReport* report) {
  ClearErrorCode();
  DiskCheck check;
  RepairDisk(path, &check);
  return CheckStatus(check, report);
}

// Like the functions after it, this passes on the worker's own reason in words, which says more
// than the code alone.
Status ListDiskSnapshots(const LumoPathChar* path, std::vector<SnapshotEntry>* out) {
  ClearErrorCode();
  std::string problem;
  if (ListSnapshots(path, out, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status TakeSnapshot(const LumoPathChar* path, std::string* guid) {
  ClearErrorCode();
  std::string problem;
  if (CreateSnapshot(path, guid, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status RemoveSnapshot(const LumoPathChar* path, const std::string& guid) {
  ClearErrorCode();
  std::string problem;
  if (DeleteSnapshot(path, guid, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status ConvertToNewDisk(const ConvertRequest& request, ConvertReport* report) {
  ClearErrorCode();
  std::string problem;
  if (ConvertDisk(request, report, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status CompactDiskImages(const LumoPathChar* path, CompactReport* report) {
  ClearErrorCode();
  std::string problem;
  if (CompactDisk(path, report, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status ResizeDiskFiles(const LumoPathChar* path, const ResizeRequest& request,
                       ResizeReport* report) {
  ClearErrorCode();
  std::string problem;
  if (ResizeDisk(path, request, report, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status RevertToSnapshot(const LumoPathChar* path, const std::string& guid, bool force,
                        std::string* newGuid) {
  ClearErrorCode();
  std::string problem;
  if (RevertSnapshot(path, guid, force, newGuid, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

Status DirtyBitmapRanges(const LumoPathChar* path, const std::string& id,
                         std::vector<DirtyRange>* out) {
  ClearErrorCode();
  std::string problem;
  // Success rests on the returned value and not on the list, so an ok status with no ranges is a
  // valid answer.
  if (DiskDirtyRuns(path, id, out, &problem)) return Status::Ok();
  return ErrorWithProblem(problem);
}

}  // namespace lumo
