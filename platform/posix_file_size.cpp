// A file's size: asking it, cutting the file at a handle's position, and
// reserving room past the end.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform_calls.h"
#include "platform/posix_internal.h"

namespace lumo_posix {

DWORD GetFileSize(HANDLE handle, LPDWORD fileSizeHigh) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    SetLastError(MapErrno(errno, std::string()));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file of 5 GiB (5368709120 bytes) gives 1 here and 1073741824 as the returned low half. A
  // caller that passes null cannot see that the size went beyond 32 bits.
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  // Like Windows, a size whose low half is all ones is told apart from a
  // failure only by the last error.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size);
}

// The result itself tells failure from success, so unlike GetFileSize this leaves the last error
// alone when it succeeds.
BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER fileSize) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(MapErrno(errno, std::string()));
  if (fileSize != nullptr) fileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

}  // namespace lumo_posix

using lumo_posix::AsFile;
using lumo_posix::Fail;
using lumo_posix::FileObject;
using lumo_posix::MapErrno;

// Cuts at the position kept in FileObject, which SetFilePointerEx and the transfers move; the
// descriptor's own offset plays no part. A position past the end makes the file longer, and the
// added part reads as zeros.
BOOL SetEndOfFile(HANDLE handle) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  // off_t is signed, so a greater position would turn negative in the cast below.
  if (file->position > static_cast<uint64_t>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (ftruncate(file->fd, static_cast<off_t>(file->position)) != 0) {
    return Fail(MapErrno(errno, std::string()));
  }
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                  DWORD bufferSize) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // FileStandardInfo is the one class answered, and the buffer must hold the whole structure
  // before anything is written to it.
  if (infoClass != FileStandardInfo || info == nullptr || bufferSize < sizeof(FILE_STANDARD_INFO)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(MapErrno(errno, std::string()));
  FILE_STANDARD_INFO* standard = static_cast<FILE_STANDARD_INFO*>(info);
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 of them are
  // 4096 bytes. For a file with holes this can be less than EndOfFile.
  standard->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
  standard->EndOfFile.QuadPart = static_cast<LONGLONG>(st.st_size);
  standard->NumberOfLinks = static_cast<DWORD>(st.st_nlink);
  standard->DeletePending = 0;
  standard->Directory = S_ISDIR(st.st_mode) ? 1 : 0;
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD bufferSize) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (infoClass != FileAllocationInfo || info == nullptr ||
      bufferSize < sizeof(FILE_ALLOCATION_INFO)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  const LONGLONG wanted = static_cast<FILE_ALLOCATION_INFO*>(info)->AllocationSize.QuadPart;
  struct stat st;
  if (wanted < 0) return Fail(ERROR_INVALID_PARAMETER);
  if (fstat(file->fd, &st) != 0) return Fail(MapErrno(errno, std::string()));
  // A file system in memory has no layout to keep: reserving there would
  // only fill pages with zeros that the writes then fill again.
  struct statfs where;
  // Only growth is refused; cutting a file in memory still goes through below. If fstatfs fails,
  // the reservation is simply tried.
  if (wanted > st.st_size && fstatfs(file->fd, &where) == 0 &&
      (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC)) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
  // With a size of 1000, a wanted 400 cuts the file to 400, while 4096 reserves 3096 bytes from
  // offset 1000 and the size stays 1000. Equal sizes must take the ftruncate branch, because
  // fallocate refuses a length of zero.
  const int result = wanted <= st.st_size ? ftruncate(file->fd, static_cast<off_t>(wanted))
                                          : fallocate(file->fd, FALLOC_FL_KEEP_SIZE, st.st_size,
                                                      static_cast<off_t>(wanted - st.st_size));
  // Missing support gets the same code as a file system in memory, so callers have one answer for
  // "cannot reserve here"; MapErrno would turn it into ERROR_GEN_FAILURE.
  if (result != 0)
    return Fail(errno == EOPNOTSUPP ? ERROR_INVALID_FUNCTION : MapErrno(errno, std::string()));
  return TRUE;
}
