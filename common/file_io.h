// The file calls every floor makes the same way: opening under a named share
// policy, an existing file read-write with a read-only fallback, and
// transfers at a byte offset.
#ifndef ZARNLUMO_COMMON_FILE_IO_H_
#define ZARNLUMO_COMMON_FILE_IO_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace lumo {

// Owns a file handle until it is released; closes it otherwise.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// How a handle shares its file with every other handle, in any process,
// named by what it protects. The system refuses an open that the holders'
// sharing does not allow, or whose sharing a holder's access breaks, with
// ERROR_SHARING_VIOLATION.
enum class SharePolicy {
  // Reads and writes; others may only read. A disk's and its images' own
  // open: one writer at a time, readers welcome.
  kExclusiveWriter,
  // Reads; others may read too, but nobody may write while it is open
  // (parent images, probes, checks).
  kSharedReader,
  // Reads while others may go on reading and writing: a look at a file in
  // use (its length, a report).
  kReaderBesideWriter,
  // Writes; nobody else may open it at all while it is made.
  kExclusive,
  // A folder, to ask its final name; claims nothing and shares everything.
  kFolderLookup,
  // A folder, to flush its entries (write access, which Windows asks for
  // that); shares everything.
  kFolderFlush,
};

// Whether the file must exist, or is made.
enum class Creation {
  kOpenExisting,  // fails when there is no file
  kCreateNew,     // fails when there is one
  kCreateAlways,  // made anew, replacing any file of the name
};

// Opens `path` under `policy`. INVALID_HANDLE_VALUE with the system's code as
// the last error when refused.
HANDLE OpenForShare(const WCHAR* path, SharePolicy policy,
                    Creation creation = Creation::kOpenExisting);

// Opens an existing file for reading and writing, letting others only read
// it; when that is refused, for reading alone, and then sets `*readOnly` to
// 1. A file that cannot be opened at all leaves `*readOnly` as it was, so
// that another way of opening the disk may still get write access.
// `writeRefusal`, when given, receives the system's code for the refused
// write open (ERROR_SHARING_VIOLATION: another handle holds the file), or 0.
HANDLE OpenExistingFile(const WCHAR* path, int64_t* readOnly, DWORD* writeRefusal = nullptr);

// Opens an existing file for reading alone, letting others only read it;
// while a ReadingBesideWriters lives on this thread, letting them write too.
HANDLE OpenExistingFileForReading(const WCHAR* path);

// While one lives, this thread's opens for reading claim nothing, so that a
// disk another program writes can still be looked at (what is read may be
// changing). Opens for writing are not affected.
class ReadingBesideWriters {
 public:
  ReadingBesideWriters();
  ~ReadingBesideWriters();
  ReadingBesideWriters(const ReadingBesideWriters&) = delete;
  ReadingBesideWriters& operator=(const ReadingBesideWriters&) = delete;
};

// Makes the entries of the folder that holds `path` durable, so that files
// just created there are found after a crash. True also when the system
// refuses to open or flush a folder (Windows may), which then keeps its
// folders durable itself; false with the system's code as the last error
// when the flush itself fails.
bool FlushFolderOf(const WCHAR* path);

// Whether the open `file` really lies in the folder its `path` names, every
// link resolved on both sides: false for a link that leads out of it. True
// when the system cannot name the file or the folder, so that it is taken as
// named.
bool LiesInFolderOf(HANDLE file, const WCHAR* path);

// Makes the file exactly `bytes` long: a longer file is cut, a shorter one
// grows with bytes that read as zeros. Moves the file's position.
bool SetFileLength(HANDLE file, uint64_t bytes);

// Moves exactly `bytes` at `offset`. A transfer the system reports as done
// but shorter fails too, with ERROR_HANDLE_EOF (read) or ERROR_DISK_FULL
// (write) as the last error, so that the caller's code is never 0.
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t bytes);
bool WriteAt(HANDLE file, uint64_t offset, const void* buffer, uint32_t bytes);

// Makes [offset, offset + bytes) of `file` (open for writing) read as zeros,
// giving its space back where the file system can hold holes; the file's
// size stays. False when the system refused: the range may then still hold
// its old bytes.
bool PunchHole(HANDLE file, uint64_t offset, uint64_t bytes);

// Whether any of [offset, offset + bytes) of `file` holds space on the disk;
// true when the system cannot tell, so that a caller never takes data for a
// hole.
bool HoldsData(HANDLE file, uint64_t offset, uint64_t bytes);

// The byte ranges [first, second) of [offset, offset + bytes) of `file`
// that hold space on the disk, in order; the rest reads as zeros. From
// where the system cannot tell, the whole rest, so that no data is taken
// for a hole.
std::vector<std::pair<uint64_t, uint64_t>> DataRanges(HANDLE file, uint64_t offset, uint64_t bytes);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_FILE_IO_H_
