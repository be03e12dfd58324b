// What the files of the non-Windows layer share: the handle objects, the
// error mapping, path conversion, the share-mode claims and write-behind.
// Internal to platform/; the core sees only platform.h.
#ifndef ZARNLUMO_PLATFORM_POSIX_INTERNAL_H_
#define ZARNLUMO_PLATFORM_POSIX_INTERNAL_H_

#ifndef _WIN32

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo_posix {

// --- Errors (posix_errors.cpp) ---------------------------------------------

// The Windows code for `err`; `path`, when not empty, tells a missing file
// in an existing folder (2) from a missing folder (3).
DWORD MapErrno(int err, const std::string& path);

// Sets the last error to `code` and returns FALSE.
BOOL Fail(DWORD code);

// The folder part of a native path: "." without a slash, "/" for the root.
std::string ParentDirectory(const std::string& path);

// --- Paths (posix_paths.cpp) -----------------------------------------------

// Units before the terminator.
size_t Utf16Length(const WCHAR* text);

// A UTF-16 path as the system names it (UTF-8).
std::string NativePath(LPCWSTR path);

// --- Handles (posix_handles.cpp) -------------------------------------------

enum class Kind : uint32_t { kFile = 0x46494C45, kFind = 0x46494E44 };

struct HandleObject {
  explicit HandleObject(Kind k) : kind(k) {}
  Kind kind;
};

struct FileObject : HandleObject {
  FileObject() : HandleObject(Kind::kFile) {}
  int fd = -1;
  DWORD access = 0;
  uint64_t position = 0;
  bool directory = false;  // opened with FILE_FLAG_BACKUP_SEMANTICS
  // What this handle wrote since its writing back was last started; shared
  // by the threads that write through the handle.
  std::mutex behindMutex;
  uint64_t behindBytes = 0;
  uint64_t behindFrom = UINT64_MAX;
  uint64_t behindTo = 0;
};

struct FindObject : HandleObject {
  FindObject() : HandleObject(Kind::kFind) {}
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// The object behind `h`, or null when `h` is no handle of that kind.
FileObject* AsFile(HANDLE h);
FindObject* AsFind(HANDLE h);

// --- Share modes across processes (posix_locks.cpp) ------------------------

// Claims the share-mode bytes of `access` and `share` on the open file `fd`
// and tests the other handles' claims against them. ERROR_SUCCESS when
// admitted, ERROR_SHARING_VIOLATION or a mapped code otherwise.
DWORD ClaimShare(int fd, DWORD access, DWORD share);

// Whether any handle, in any process, holds a claim on the file at `path`.
bool ClaimedByAnyHandle(const std::string& path);

// --- File status -----------------------------------------------------------

// A file whose mode grants writing to nobody counts as read-only.
inline bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// The Windows attributes of a file of status `st` (posix_find.cpp).
DWORD AttributesOf(const struct stat& st);

// --- Write-behind (posix_write_behind.cpp) ---------------------------------

// Notes `bytes` written at `at` by `file`, and starts the writing back of
// what it wrote once there is enough of it.
void WriteBehind(FileObject* file, uint64_t at, size_t bytes);

}  // namespace lumo_posix

#endif  // !_WIN32

#endif  // ZARNLUMO_PLATFORM_POSIX_INTERNAL_H_
