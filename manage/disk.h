// The project's C++ API for a disk: an owning handle on an open disk, and
// the operations on whole disks by path. Every operation returns a Status.
// lumo and the NBD plugin are written against this header, never against
// the core's classes.
#ifndef ZARNLUMO_MANAGE_DISK_H_
#define ZARNLUMO_MANAGE_DISK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "manage/check_problem.h"
#include "manage/compact.h"
#include "manage/convert.h"
#include "manage/disk_report.h"
#include "manage/mapped_range.h"
#include "manage/resize.h"
#include "manage/snapshot_list.h"
#include "manage/status.h"
#include "manage/system_error_text.h"

class CLumoFile;

namespace lumo {

// How a refused writer's message ends when another program holds the disk
// for reading.
inline constexpr char kHeldForReading[] = "(it holds the disk for reading)";
// What the message of an open refused for an image reached through a link
// says of it, after the link's path.
inline constexpr char kLinkOutOfBundle[] = "is a link that leads out of the bundle";

class ReadingBesideWriters;

// Whether an open disk takes writes, answered before the first one.
struct WriteVerdict {
  bool writable = false;
  // The library's or the system's code for the refusal (kSharingViolationCode
  // for a disk in use, ERR_READ_ONLY, a denied access, ...); 0 when writable.
  int32_t code = 0;
  // Why not and what to do instead, one sentence; empty when writable.
  std::string message;
};

// Threads: one Disk may serve several threads at once. Read, Write, Map and
// Flush may be called from any number of them together: reads and maps run
// side by side, and so do writes into blocks already allocated; a write that
// allocates a block (or changes a header) runs alone for that moment. Flush
// makes durable what was completed before it began, and lets reads and
// writes go on while the images are synced. Every other method runs alone
// beside those calls. Open and Close, and the destructor, must not overlap
// any other call on the disk. Each call reports its own failure in its
// Status (the error cell gets the code too, of one of them when several
// fail at once). A disk of more images than the bound on open files is
// served one call at a time.
class Disk {
 public:
  enum class Access {
    kWrite,  // as CreateLumoIOObject opens: reads and writes, others may only read
    kRead,   // every file for reading alone, so that other readers can open it too
  };

  // Opens the disk whose file is `path` into `*out`, claiming its files
  // (every image, up to Disk's bound on open files, and the descriptor that
  // every opener of a bundle passes) before it returns.
  // A disk in use elsewhere fails with kSharingViolationCode: for kWrite
  // also one that another program holds for reading, which could be opened
  // read-only; the message then ends in kHeldForReading. An image whose
  // name is a link leading out of its folder fails with ERR_OPEN_FAILED and
  // a message naming it.
  static Status Open(const LumoPathChar* path, Access access, std::unique_ptr<Disk>* out);
  // Opens it as Open does, describing it on the way into `*report` (the
  // descriptor is read before the disk holds it).
  static Status OpenDescribed(const LumoPathChar* path, Access access, std::unique_ptr<Disk>* out,
                              DiskReport* report);

  // Closes the disk; what Close() would report is then lost.
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // The disk-information record, as GetDiskInfo gives it.
  const IODiskInfo& Info() const { return info_; }
  uint64_t TotalSectors() const { return info_.totalSectors; }
  uint32_t SectorSize() const { return sectorSize_; }
  // The path the library resolved.
  const LumoPathChar* Path() const;
  // The code an open that succeeded left behind (a descriptor that could
  // not be read, say); 0 when none.
  int32_t OpenNote() const { return openNote_; }

  Status Read(uint64_t sector, uint32_t count, void* buffer);
  Status Write(uint64_t sector, uint32_t count, const void* data);
  // Makes all that was written durable; the disk stays open and claimed.
  Status Flush();
  // Makes what was written to [sector, sector + count) durable: the data of
  // the images that hold those sectors, and their tables when they changed
  // (a write that allocated). The other images are left to Flush.
  Status FlushRange(uint64_t sector, uint64_t count);
  // The allocation map of [first, first + count), as MapDisk makes it.
  Status Map(uint64_t first, uint64_t count, std::vector<MappedRange>* out, bool withPaths = true);
  // Opens every image now, so that a missing or damaged one is found before
  // the first request.
  Status OpenImages();
  // Whether writes would be taken and be safe (no file opened for reading
  // alone, no image marked in use, no child of the opened snapshot).
  bool TakesWrites();
  // The same answer with its reason: the disk in use by another program, an
  // older snapshot with a child (naming the top image), an image marked in
  // use or with a damaged table, a file without write permission, a link
  // out of the bundle. Opens the images first.
  WriteVerdict WriteAccess();
  // Closes the disk, writing back the images' changed headers and tables;
  // a failure says that this did not become durable.
  Status Close();

  // Gives back the space of [sector, sector + count): each whole block in
  // it that no older snapshot holds is freed and then reads as zeros, its
  // table entry durable before the space goes. Advisory: blocks the range
  // cuts, blocks an older snapshot holds and plain images are left as they
  // are. Changes block tables, so it runs alone.
  Status Discard(uint64_t sector, uint64_t count);
  // Makes [sector, sector + count) read as zeros. `mayTrim`: blocks may be
  // freed as Discard frees them instead of written; zeros are never written
  // where the chain reads zeros already. `fast`: fails with
  // kNotSupportedCode, changing nothing, where data would have to be
  // written. Changes block tables, like Discard.
  Status Zero(uint64_t sector, uint64_t count, bool mayTrim, bool fast);

 private:
  explicit Disk(std::unique_ptr<CLumoFile> file);
  // Refuses the open disk when it is not what `access` asked for; closes it
  // then.
  Status Admit(Access access);
  Status Finish(const char* failed);

  // Each public method that touches file_ takes one of these locks first.
  // Alone: nothing else runs on the disk meanwhile.
  std::unique_lock<std::shared_mutex> Alone() {
    return std::unique_lock<std::shared_mutex>(mutex_);
  }
  // Beside the others that hold it shared: for calls that change nothing
  // of the disk's structure. False when the disk cannot be shared (the call
  // then takes Alone()).
  bool Shared(std::shared_lock<std::shared_mutex>* lock);
  // Flush and FlushRange: of the whole disk, or of the images that hold
  // [sector, sector + count).
  Status FlushImages(bool whole, uint64_t sector, uint64_t count);

  std::unique_ptr<CLumoFile> file_;
  IODiskInfo info_{};
  uint32_t sectorSize_ = 0;
  int32_t openNote_ = 0;
  std::shared_mutex mutex_;
  // Flushes run one at a time: a later one must not return while an earlier
  // one is still writing back what both cover.
  std::mutex flushMutex_;
  // The images are open and readied for shared calls.
  std::atomic<bool> shareable_{false};
};

// While one lives, this thread opens disks for reading beside a program that
// writes them: no file is claimed, a disk in use still opens (read-only), and
// what is read may be changing. For looking only.
class SharedReading {
 public:
  SharedReading();
  ~SharedReading();
  SharedReading(const SharedReading&) = delete;
  SharedReading& operator=(const SharedReading&) = delete;

 private:
  std::unique_ptr<ReadingBesideWriters> scope_;
};

// Whole disks by path, each opened and closed within the call.

// The whole disk's allocation map; `*sectors` becomes its size.
Status MapWholeDisk(const LumoPathChar* path, std::vector<MappedRange>* out, uint64_t* sectors);
// Checks every file of the disk, reading only. Fails when the check could
// not run; `*report` keeps what was found until then.
Status CheckDiskFiles(const LumoPathChar* path, CheckReport* report);
// Checks, mends what can be mended, checks again (RepairDisk).
Status RepairDiskFiles(const LumoPathChar* path, CheckReport* report);
Status ListDiskSnapshots(const LumoPathChar* path, std::vector<SnapshotEntry>* out);
// `*guid` receives the new snapshot's GUID text.
Status TakeSnapshot(const LumoPathChar* path, std::string* guid);
Status RemoveSnapshot(const LumoPathChar* path, const std::string& guid);
// Whatever of the new disk was made is left for the caller on failure.
Status ConvertToNewDisk(const ConvertRequest& request, ConvertReport* report);
Status CompactDiskImages(const LumoPathChar* path, CompactReport* report);

// Resizes the disk (ResizeDisk).
Status ResizeDiskFiles(const LumoPathChar* path, const ResizeRequest& request,
                       ResizeReport* report);
// Makes the disk read as snapshot `guid` again under a new, empty newest
// snapshot, whose GUID `*newGuid` receives; the snapshots above `guid` are
// dropped. Refused when they hold data, unless `force`.
Status RevertToSnapshot(const LumoPathChar* path, const std::string& guid, bool force,
                        std::string* newGuid);
// The sector runs the dirty bitmap `id` (as DiskReport shows it) marks, over
// the whole disk. Fails when an image lacks it or it cannot be trusted (the
// image was not closed cleanly by a program that keeps bitmaps).
Status DirtyBitmapRanges(const LumoPathChar* path, const std::string& id,
                         std::vector<DirtyRange>* out);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_H_
