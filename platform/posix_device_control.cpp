// DeviceIoControl for sparse files: marking a file sparse, making a range
// read as zeros with its space given back, and asking which ranges hold data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform_calls.h"
#include "platform/posix_internal.h"

namespace lumo_posix {
namespace {

// Maps with an empty path, so ENOENT becomes ERROR_FILE_NOT_FOUND with no look at the parent
// folder. Call it right after the failed call, before anything else can change errno.
DWORD Errno() { return MapErrno(errno, std::string()); }

// Where the file system cannot punch holes, [from, to) is written with
// zeros, as Windows zeroes a file that is not sparse.
BOOL WriteZeros(int fd, uint64_t from, uint64_t to) {
  // The buffer holds at most 1 MiB, or the whole range when that is shorter. A range of 2.5 MiB
  // goes out as 1 MiB, 1 MiB and 0.5 MiB if each write is taken in full.
  const std::vector<char> zeros(static_cast<size_t>(std::min<uint64_t>(to - from, 1u << 20)), 0);
  while (from < to) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
    const ssize_t written = pwrite(fd, zeros.data(), piece, static_cast<off_t>(from));
    // Interrupted before any byte was written: `from` has not moved, so the same piece is tried
    // again.
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so its code is chosen here; going on instead could loop
    // forever.
    if (written <= 0) return Fail(written < 0 ? Errno() : ERROR_DISK_FULL);
    from += static_cast<uint64_t>(written);
  }
  return TRUE;
}

// The range is half open: FileOffset is the first byte zeroed, BeyondFinalZero the first one left
// alone.
BOOL ZeroData(FileObject* file, LPVOID in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(FILE_ZERO_DATA_INFORMATION)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const FILE_ZERO_DATA_INFORMATION* range = static_cast<const FILE_ZERO_DATA_INFORMATION*>(in);
  const LONGLONG first = range->FileOffset.QuadPart;
  const LONGLONG beyond = range->BeyondFinalZero.QuadPart;
  if (first < 0 || beyond < first) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(Errno());
  // Past the end the file already reads as zeros, and it must not grow.
  const uint64_t from = static_cast<uint64_t>(first);
  const uint64_t to =
      std::min<uint64_t>(static_cast<uint64_t>(beyond), static_cast<uint64_t>(st.st_size));
  // With a file of 100 bytes, a range of 80 to 200 is clipped to 80 to 100, and one of 150 to 200
  // ends here. An empty range must stop here too, as fallocate refuses a length of zero.
  if (from >= to) return TRUE;
  // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. Whole blocks are given back; parts
  // of blocks at either end are zeroed in place.
  if (fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from)) == 0) {
    return TRUE;
  }
  // Only missing support leads to the slow path; any other error is reported as it is.
  if (errno != EOPNOTSUPP) return Fail(Errno());
  return WriteZeros(file->fd, from, to);
}

// Walks the file by turns with SEEK_DATA and SEEK_HOLE, noting each stretch of data inside the
// asked range. The seeks move the descriptor's own offset, which is harmless because ReadFile and
// WriteFile pass explicit offsets and keep the handle's position in FileObject.
BOOL AllocatedRanges(FileObject* file, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned) {
  if (in == nullptr || inSize < sizeof(FILE_ALLOCATED_RANGE_BUFFER) || returned == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const FILE_ALLOCATED_RANGE_BUFFER* asked = static_cast<const FILE_ALLOCATED_RANGE_BUFFER*>(in);
  if (asked->FileOffset.QuadPart < 0 || asked->Length.QuadPart < 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(Errno());
  const off_t size = st.st_size;
  off_t at = static_cast<off_t>(asked->FileOffset.QuadPart);
  const off_t end = std::min<off_t>(size, at + static_cast<off_t>(asked->Length.QuadPart));
  FILE_ALLOCATED_RANGE_BUFFER* ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(out);
  // Without an output buffer there is room for nothing: the first data found gives
  // ERROR_MORE_DATA, while a range that is all hole still succeeds with zero bytes returned.
  const DWORD room = out == nullptr ? 0 : outSize / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
  DWORD found = 0;
  *returned = 0;
  while (at < end) {
    const off_t data = lseek(file->fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) return Fail(Errno());
    if (data >= end) break;
    off_t hole = lseek(file->fd, data, SEEK_HOLE);
    if (hole < 0) return Fail(Errno());
    // The end of the file counts as a hole, so data that runs to the end has one as well. If data
    // fills 0 to 8192 and 4096 to 6144 is asked for, the hole at 8192 is cut to 6144 and the entry
    // is offset 4096, length 2048.
    hole = std::min(hole, end);
    // The entries stored so far stay valid and are counted in `*returned`, so a caller can ask
    // again from the end of the last one.
    if (found == room) return Fail(ERROR_MORE_DATA);
    ranges[found].FileOffset.QuadPart = data;
    ranges[found].Length.QuadPart = hole - data;
    ++found;
    *returned = found * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    at = hole;
  }
  return TRUE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     void* /*overlapped*/) {
  FileObject* file = AsFile(device);
  if (file == nullptr || file->directory) return Fail(ERROR_INVALID_HANDLE);
  // Cleared before the switch, so failures and the calls that return no data report zero bytes.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  switch (controlCode) {
    case FSCTL_SET_SPARSE:
      // Nothing is stored on the file: holes need no mark here, so only the write access is
      // checked.
      return (file->access & GENERIC_WRITE) ? TRUE : Fail(ERROR_ACCESS_DENIED);
    case FSCTL_SET_ZERO_DATA:
      if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
      return ZeroData(file, inBuffer, inBufferSize);
    case FSCTL_QUERY_ALLOCATED_RANGES:
      return AllocatedRanges(file, inBuffer, inBufferSize, outBuffer, outBufferSize, bytesReturned);
    default:
      return Fail(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace lumo_posix
