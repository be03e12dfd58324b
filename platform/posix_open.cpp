// Opening: CreateFileW, from the plan of an open (flags, whether it empties
// the file) through the file-kind checks to the share-mode claim.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/platform_calls.h"
#include "platform/posix_internal.h"

namespace lumo_posix {

namespace {

// How a file is opened, from the access asked and the creation disposition.
struct OpenPlan {
  int flags = O_CLOEXEC;
  bool truncates = false;  // an existing file is emptied once it is claimed
};

// `existing` is the file's status, null when there is none. ERROR_SUCCESS,
// or the code that refuses the open (ERROR_FILE_NOT_FOUND for anything
// missing, which the caller tells apart).
DWORD PlanOpen(DWORD access, DWORD disposition, const struct stat* existing, OpenPlan* plan) {
  const bool exists = existing != nullptr;
  const bool wantWrite = (access & GENERIC_WRITE) != 0;
  // A write-only handle is opened for reading too: its claims are read locks,
  // which need it. ReadFile still refuses it.
  plan->flags |= wantWrite ? O_RDWR : O_RDONLY;
  switch (disposition) {
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
      if (!exists) return ERROR_FILE_NOT_FOUND;
      break;
    case CREATE_NEW:
      if (exists) return ERROR_FILE_EXISTS;
      plan->flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      plan->flags |= O_CREAT;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  plan->truncates = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (exists && (wantWrite || plan->truncates) && IsReadOnlyMode(existing->st_mode)) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Every refused open ends here: what was opened is closed, the code set.
HANDLE FailOpen(int fd, DWORD code) {
  if (fd >= 0) close(fd);
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

// A folder opens for what a folder handle can do here: flushing it and
// asking its final path. It claims nothing.
HANDLE OpenDirectory(const std::string& path, DWORD access) {
  std::unique_ptr<FileObject> file(new (std::nothrow) FileObject);
  if (file == nullptr) return FailOpen(-1, ERROR_NOT_ENOUGH_MEMORY);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailOpen(-1, MapErrno(errno, path));
  file->fd = fd;
  file->access = access;
  file->directory = true;
  return file.release();
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr || fileName[0] == 0) return FailOpen(-1, ERROR_PATH_NOT_FOUND);
  const std::string path = NativePath(fileName);
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return FailOpen(-1, MapErrno(errno, path));
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
      return FailOpen(-1, ERROR_ACCESS_DENIED);
    return OpenDirectory(path, desiredAccess);
  }
  // Refused before opening: opening a device can already act on it.
  if (exists && !S_ISREG(st.st_mode)) return FailOpen(-1, ERROR_BAD_FILE_TYPE);

  OpenPlan plan;
  DWORD planned = PlanOpen(desiredAccess, creationDisposition, exists ? &st : nullptr, &plan);
  if (planned == ERROR_FILE_NOT_FOUND) planned = MapErrno(ENOENT, path);  // file or folder
  if (planned != ERROR_SUCCESS) return FailOpen(-1, planned);
  std::unique_ptr<FileObject> file(new (std::nothrow) FileObject);
  if (file == nullptr) return FailOpen(-1, ERROR_NOT_ENOUGH_MEMORY);

  // Without blocking: a FIFO put in the file's place since the check would
  // otherwise wait for a peer.
  const int fd = open(path.c_str(), plan.flags | O_NONBLOCK, 0666);
  if (fd < 0) return FailOpen(-1, errno == ENXIO ? ERROR_BAD_FILE_TYPE : MapErrno(errno, path));
  struct stat opened;
  if (fstat(fd, &opened) != 0) return FailOpen(fd, MapErrno(errno, path));
  if (!S_ISREG(opened.st_mode)) return FailOpen(fd, ERROR_BAD_FILE_TYPE);
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return FailOpen(fd, MapErrno(errno, path));
  }
  // The claim comes before anything that changes the file.
  const DWORD claimed = ClaimShare(fd, desiredAccess, shareMode);
  if (claimed != ERROR_SUCCESS) return FailOpen(fd, claimed);
  if (plan.truncates && ftruncate(fd, 0) != 0) return FailOpen(fd, MapErrno(errno, path));
  file->fd = fd;
  file->access = desiredAccess;
  // Windows reports ERROR_ALREADY_EXISTS after replacing a file; nothing here
  // reads it, so success leaves the code alone.
  return file.release();
}

}  // namespace lumo_posix
