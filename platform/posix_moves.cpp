// Removing and replacing files: DeleteFileW, MoveFileExW. No handle shares
// deletion, so a file held open anywhere is neither removed nor replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform_calls.h"
#include "platform/posix_internal.h"

using lumo_posix::ClaimedByAnyHandle;
using lumo_posix::Fail;
using lumo_posix::IsReadOnlyMode;
using lumo_posix::MapErrno;
using lumo_posix::NativePath;
using lumo_posix::ParentDirectory;

namespace {

// Flushes the folder's entries, so that a rename in it survives a crash.
bool FlushFolder(const std::string& folder) {
  // O_DIRECTORY refuses anything that is not a folder. An fsync of a folder writes out its
  // entries, the names that a rename changes, which an fsync of the moved file alone need not do.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

}  // namespace

// unlink asks only for rights on the folder and would remove a read-only file or one still open,
// so the refusals that Windows callers expect are all made before it.
BOOL lumo_posix::DeleteFileW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string path = NativePath(fileName);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(MapErrno(errno, path));
  if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // CreateFileW claims bytes on regular files only, so nothing else is probed; the probe has to
  // open the path, which on a device could already act on it.
  if (S_ISREG(st.st_mode) && ClaimedByAnyHandle(path)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return Fail(MapErrno(errno, path));
  return TRUE;
}

BOOL lumo_posix::MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (existingFileName == nullptr || newFileName == nullptr || existingFileName[0] == 0 ||
      newFileName[0] == 0) {
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  const std::string from = NativePath(existingFileName);
  const std::string to = NativePath(newFileName);
  struct stat source;
  if (lstat(from.c_str(), &source) != 0) return Fail(MapErrno(errno, from));
  struct stat target;
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
  // something to replace.
  const bool replaces = lstat(to.c_str(), &target) == 0;
  if (replaces) {
    // rename replaces an existing target without asking, so the caller's consent has to be checked
    // here.
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode) || IsReadOnlyMode(target.st_mode)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  }
  if (S_ISREG(source.st_mode) && ClaimedByAnyHandle(from)) return Fail(ERROR_SHARING_VIOLATION);
  // A claimed target is reported as access denied, while a claimed source is a sharing violation.
  if (replaces && S_ISREG(target.st_mode) && ClaimedByAnyHandle(to)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(MapErrno(errno, to));
  if (flags & MOVEFILE_WRITE_THROUGH) {
    const std::string toFolder = ParentDirectory(to);
    const std::string fromFolder = ParentDirectory(from);
    // A move within one folder flushes it once; a move between two changes the entries of both.
    // The rename is already done by now, so a failure here does not mean that the file is still
    // under its old name.
    if (!FlushFolder(toFolder) || (fromFolder != toFolder && !FlushFolder(fromFolder))) {
      return Fail(MapErrno(errno, to));
    }
  }
  return TRUE;
}
