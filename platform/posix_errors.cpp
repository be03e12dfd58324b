// The last error, and Windows codes from errno.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/posix_internal.h"

namespace {

// One per thread, so a failure in one thread cannot overwrite the code another is about to read.
thread_local DWORD g_lastError = 0;

// Follows symbolic links; a path that cannot be examined counts as no directory.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD GetLastError() { return g_lastError; }

void SetLastError(DWORD errorCode) { g_lastError = errorCode; }

namespace lumo_posix {

// Works on the text alone: "/data/a.bin" gives "/data", "/a.bin" gives "/", and "a.bin" gives ".".
std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Windows tells a missing file in an existing directory (2) from a missing
// directory (3); errno does not.
DWORD MapErrno(int err, const std::string& path) {
  // Works on the copy in `err`, since the stat behind IsDirectory can change errno itself.
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // For "/data/a.bin" this is code 2 when /data is a directory and 3 when it is not. Without a
      // path there is no parent to test, so the answer is 2.
      return (path.empty() || IsDirectory(ParentDirectory(path))) ? ERROR_FILE_NOT_FOUND
                                                                  : ERROR_PATH_NOT_FOUND;
    // Some part of the path that should be a folder is something else, so the path is at fault,
    // not the last name.
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
#ifdef EDQUOT
    // A used-up quota looks like a full disk to the caller: in both cases no more can be written.
    case EDQUOT:
#endif
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      // A code missing from the list still maps to an error, so a failure is not mistaken for
      // ERROR_SUCCESS.
      return ERROR_GEN_FAILURE;
  }
}

BOOL Fail(DWORD code) {
  g_lastError = code;
  return FALSE;
}

}  // namespace lumo_posix
