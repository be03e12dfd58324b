// Transfers at a handle's own position, positioning and flushing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform_calls.h"
#include "platform/posix_internal.h"

namespace lumo_posix {

namespace {

// Where a transfer starts: the OVERLAPPED's offset when one is given, else
// the handle's position.
uint64_t TransferStart(const FileObject* file, const void* overlapped) {
  if (overlapped == nullptr) return file->position;
  const OVERLAPPED* at = static_cast<const OVERLAPPED*>(overlapped);
  return (static_cast<uint64_t>(at->OffsetHigh) << 32) | at->Offset;
}

}  // namespace

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              void* overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
  const uint64_t start = TransferStart(file, overlapped);
  ssize_t got = pread(file->fd, buffer, bytesToRead, static_cast<off_t>(start));
  if (got < 0) return Fail(MapErrno(errno, std::string()));
  if (overlapped == nullptr) file->position += static_cast<uint64_t>(got);
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               void* overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  const size_t want = bytesToWrite;
  const char* data = static_cast<const char*>(buffer);
  const uint64_t start = TransferStart(file, overlapped);
  ssize_t put = pwrite(file->fd, data, want, static_cast<off_t>(start));
  if (put < 0) return Fail(MapErrno(errno, std::string()));
  size_t done = static_cast<size_t>(put);
  // A regular file takes a short write only when it cannot take more (a full
  // disk); Windows fails such a write, so the rest is tried once for the code.
  if (done < want) {
    ssize_t more = pwrite(file->fd, data + done, want - done, static_cast<off_t>(start + done));
    if (more < 0) {
      int err = errno;
      if (overlapped == nullptr) file->position += done;
      if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(done);
      return Fail(MapErrno(err, std::string()));
    }
    done += static_cast<size_t>(more);
  }
  WriteBehind(file, start, done);
  if (overlapped == nullptr) file->position += done;
  if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(done);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  int64_t base;
  switch (moveMethod) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = static_cast<int64_t>(file->position);
      break;
    case FILE_END: {
      struct stat st;
      if (fstat(file->fd, &st) != 0) return Fail(MapErrno(errno, std::string()));
      base = static_cast<int64_t>(st.st_size);
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  int64_t target = base + distance.QuadPart;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  file->position = static_cast<uint64_t>(target);
  if (newPosition != nullptr) newPosition->QuadPart = target;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // A folder's entries are what its flush makes durable; a file's data, and
  // the length that reads need.
  if (file->directory) {
    if (fsync(file->fd) != 0) return Fail(MapErrno(errno, std::string()));
    return TRUE;
  }
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  if (fdatasync(file->fd) != 0) return Fail(MapErrno(errno, std::string()));
  return TRUE;
}

}  // namespace lumo_posix
