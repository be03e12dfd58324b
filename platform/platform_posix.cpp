// The Win32 file API subset on POSIX systems. See platform.h for the
// semantics kept.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_calls.h"

namespace {

thread_local DWORD g_lastError = 0;

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16 without any locale, as code page 65001 converts.

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8; invalid or overlong sequences and
// encoded surrogates give U+FFFD and consume one byte.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t* used) {
  unsigned char c = s[0];
  *used = 1;
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return kReplacement;
  }
  if (static_cast<size_t>(extra) >= n) return kReplacement;
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return kReplacement;
  }
  *used = static_cast<size_t>(extra) + 1;
  return cp;
}

size_t Utf16Length(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

std::u16string Utf8ToUtf16(const char* s, size_t n) {
  std::u16string out;
  out.reserve(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    size_t used;
    char32_t cp = DecodeUtf8(p + i, n - i, &used);
    i += used;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

std::string NativePath(LPCWSTR path) { return Utf16ToUtf8(path, Utf16Length(path)); }

// ---------------------------------------------------------------------------
// Error codes.

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file in an existing directory (2) from a missing
// directory (3); errno does not.
DWORD MapErrno(int err, const std::string& path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return (path.empty() || IsDirectory(ParentDirectory(path))) ? ERROR_FILE_NOT_FOUND
                                                                  : ERROR_PATH_NOT_FOUND;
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
      return ERROR_GEN_FAILURE;
  }
}

BOOL Fail(DWORD code) {
  g_lastError = code;
  return FALSE;
}

// ---------------------------------------------------------------------------
// Handles.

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
  // What this handle wrote since its writing back was last started.
  uint64_t behindBytes = 0;
  uint64_t behindFrom = UINT64_MAX;
  uint64_t behindTo = 0;
};

struct FindObject : HandleObject {
  FindObject() : HandleObject(Kind::kFind) {}
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

FileObject* AsFile(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* obj = static_cast<HandleObject*>(h);
  return obj->kind == Kind::kFile ? static_cast<FileObject*>(obj) : nullptr;
}

FindObject* AsFind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* obj = static_cast<HandleObject*>(h);
  return obj->kind == Kind::kFind ? static_cast<FindObject*>(obj) : nullptr;
}

// ---------------------------------------------------------------------------
// Share modes across processes.
//
// Each handle claims single bytes of its file with shared open-file-
// description locks: kHeld + n for each permission n it uses, kUnshared + n
// for each it does not let others use. The claims go with the open file, so
// they end when the handle is closed or its process dies, and two handles of
// one process are told apart like two processes. qemu lays its locks out the
// same way, so it and we keep each other out.

constexpr off_t kHeld = 100;
constexpr off_t kUnshared = 200;
constexpr off_t kConsistentRead = 0;
constexpr off_t kWrite = 1;
constexpr off_t kResize = 3;
// Every byte any holder may claim: qemu's five permissions in both ranges.
constexpr off_t kClaimFirst = kHeld;
constexpr off_t kClaimLength = kUnshared + 5 - kHeld;

struct Permission {
  off_t n;
  DWORD access;  // the access right that uses it
  DWORD share;   // the share bit that lets others use it
};
// Reading is consistent reading; writing may also change the length.
constexpr Permission kPermissions[] = {
    {kConsistentRead, GENERIC_READ, FILE_SHARE_READ},
    {kWrite, GENERIC_WRITE, FILE_SHARE_WRITE},
    {kResize, GENERIC_WRITE, FILE_SHARE_WRITE},
};

struct flock ByteRange(short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Whether another open file holds a claim somewhere in the range.
bool OthersClaim(int fd, off_t start, off_t length, int* error) {
  struct flock probe = ByteRange(F_WRLCK, start, length);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    *error = errno;
    return false;
  }
  return probe.l_type != F_UNLCK;
}

// A file system without such locks (some network ones) cannot keep anyone
// out; the file is then used unguarded, as on a system without share modes.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

// Claims the handle's bytes first and only then looks at the others' claims:
// of two openers racing, each then sees the other's claim, so at worst both
// are refused, never both admitted. ERROR_SUCCESS when admitted.
DWORD ClaimShare(int fd, DWORD access, DWORD share) {
  for (const Permission& p : kPermissions) {
    const off_t mine[] = {(access & p.access) ? kHeld + p.n : -1,
                          (share & p.share) ? -1 : kUnshared + p.n};
    for (off_t byte : mine) {
      if (byte < 0) continue;
      struct flock claim = ByteRange(F_RDLCK, byte, 1);
      if (fcntl(fd, F_OFD_SETLK, &claim) == 0) continue;
      if (LocksUnsupported(errno)) return ERROR_SUCCESS;
      return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION
                                                  : MapErrno(errno, std::string());
    }
  }
  for (const Permission& p : kPermissions) {
    // What I use must be shared by the others; what I do not share must be
    // used by none of them.
    const off_t theirs[] = {(access & p.access) ? kUnshared + p.n : -1,
                            (share & p.share) ? -1 : kHeld + p.n};
    for (off_t byte : theirs) {
      if (byte < 0) continue;
      int error = 0;
      if (OthersClaim(fd, byte, 1, &error)) return ERROR_SHARING_VIOLATION;
      if (error != 0 && !LocksUnsupported(error)) return MapErrno(error, std::string());
    }
  }
  return ERROR_SUCCESS;
}

bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// ---------------------------------------------------------------------------
// Opening.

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
  plan->truncates =
      exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (exists && (wantWrite || plan->truncates) && IsReadOnlyMode(existing->st_mode)) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Every refused open ends here: what was opened is closed, the code set.
HANDLE FailOpen(int fd, DWORD code) {
  if (fd >= 0) close(fd);
  g_lastError = code;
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

// ---------------------------------------------------------------------------
// Drive letters.

char16_t UpperLetter(WCHAR c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool IsLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// ---------------------------------------------------------------------------
// Directory search.

FILETIME ToFileTime(const struct timespec& ts) {
  // 100-nanosecond intervals since 1601-01-01.
  constexpr uint64_t kEpochDelta = 11644473600ULL;
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

bool Matches(const std::u16string& name, const std::u16string& prefix,
             const std::u16string& suffix, bool hasStar) {
  if (!hasStar) return name == prefix;
  if (name.size() < prefix.size() + suffix.size()) return false;
  return name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

DWORD AttributesOf(const struct stat& st) {
  DWORD attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (!S_ISDIR(st.st_mode) && IsReadOnlyMode(st.st_mode)) {
    attr = FILE_ATTRIBUTE_READONLY;
  }
  return attr;
}

}  // namespace

// ===========================================================================
// The API. The file calls that tests fault are reached through
// platform_calls.h.

namespace lumo_posix {

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD flagsAndAttributes,
                   HANDLE) {
  if (fileName == nullptr || fileName[0] == 0) return FailOpen(-1, ERROR_PATH_NOT_FOUND);
  const std::string path = NativePath(fileName);
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return FailOpen(-1, MapErrno(errno, path));
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) return FailOpen(-1, ERROR_ACCESS_DENIED);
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

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
  ssize_t got = pread(file->fd, buffer, bytesToRead, static_cast<off_t>(file->position));
  if (got < 0) return Fail(MapErrno(errno, std::string()));
  file->position += static_cast<uint64_t>(got);
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(got);
  return TRUE;
}

namespace {

// On ext4, steps of 8 to 32 MiB timed alike and left the flush of a GiB a
// few ms; 64 MiB was slower.
constexpr uint64_t kWriteBehindStep = 16ull << 20;

// As the system's lazy writer does with its cache, what a handle wrote starts
// on its way to the disk once there is enough of it: a flush then finds
// little left to write. Only started, not waited for; a failure shows at the
// flush.
void WriteBehind(FileObject* file, uint64_t at, size_t bytes) {
  file->behindFrom = std::min(file->behindFrom, at);
  file->behindTo = std::max(file->behindTo, at + bytes);
  file->behindBytes += bytes;
  if (file->behindBytes < kWriteBehindStep) return;
  sync_file_range(file->fd, static_cast<off_t>(file->behindFrom),
                  static_cast<off_t>(file->behindTo - file->behindFrom), SYNC_FILE_RANGE_WRITE);
  file->behindBytes = 0;
  file->behindFrom = UINT64_MAX;
  file->behindTo = 0;
}

}  // namespace

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, void*) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  const size_t want = bytesToWrite;
  const char* data = static_cast<const char*>(buffer);
  ssize_t put = pwrite(file->fd, data, want, static_cast<off_t>(file->position));
  if (put < 0) return Fail(MapErrno(errno, std::string()));
  size_t done = static_cast<size_t>(put);
  // A regular file takes a short write only when it cannot take more (a full
  // disk); Windows fails such a write, so the rest is tried once for the code.
  if (done < want) {
    ssize_t more = pwrite(file->fd, data + done, want - done,
                          static_cast<off_t>(file->position + done));
    if (more < 0) {
      int err = errno;
      file->position += done;
      if (bytesWritten != nullptr) *bytesWritten = static_cast<DWORD>(done);
      return Fail(MapErrno(err, std::string()));
    }
    done += static_cast<size_t>(more);
  }
  WriteBehind(file, file->position, done);
  file->position += done;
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

DWORD GetFileSize(HANDLE handle, LPDWORD fileSizeHigh) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) {
    g_lastError = ERROR_INVALID_HANDLE;
    return INVALID_FILE_SIZE;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    g_lastError = MapErrno(errno, std::string());
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  // Like Windows, a size whose low half is all ones is told apart from a
  // failure only by the last error.
  g_lastError = NO_ERROR;
  return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER fileSize) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(file->fd, &st) != 0) return Fail(MapErrno(errno, std::string()));
  if (fileSize != nullptr) fileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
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

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) {
    g_lastError = ERROR_PATH_NOT_FOUND;
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = NativePath(fileName);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    g_lastError = MapErrno(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st);
}

namespace {

// No handle here shares deletion, so any claim on the file, in any process,
// keeps it from being removed or replaced.
bool ClaimedByAnyHandle(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int error = 0;
  const bool held = OthersClaim(fd, kClaimFirst, kClaimLength, &error);
  close(fd);
  return held;
}

}  // namespace

BOOL lumo_posix::DeleteFileW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string path = NativePath(fileName);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(MapErrno(errno, path));
  if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && ClaimedByAnyHandle(path)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return Fail(MapErrno(errno, path));
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (fileName == nullptr || findData == nullptr || fileName[0] == 0) {
    g_lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  const size_t len = Utf16Length(fileName);
  std::u16string whole(fileName, len);
  size_t sep = whole.find_last_of(kPathSeparator);
  // "name" searches the current directory, "/name" the root.
  std::u16string dirPart = sep == std::u16string::npos ? std::u16string(1, u'.')
                           : sep == 0                  ? std::u16string(1, u'/')
                                                       : whole.substr(0, sep);
  std::u16string pattern = sep == std::u16string::npos ? whole : whole.substr(sep + 1);
  size_t star = pattern.find(u'*');
  const bool hasStar = star != std::u16string::npos;
  std::u16string prefix = hasStar ? pattern.substr(0, star) : pattern;
  std::u16string suffix = hasStar ? pattern.substr(star + 1) : std::u16string();

  const std::string dir = Utf16ToUtf8(dirPart.data(), dirPart.size());
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    g_lastError = (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                         : MapErrno(errno, dir);
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new (std::nothrow) FindObject;
  if (find == nullptr) {
    closedir(d);
    g_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> found;
  while (struct dirent* e = readdir(d)) {
    std::u16string name = Utf8ToUtf16(e->d_name, std::strlen(e->d_name));
    if (name.size() >= MAX_PATH || !Matches(name, prefix, suffix, hasStar)) continue;
    WIN32_FIND_DATAW data;
    std::memset(&data, 0, sizeof data);
    struct stat st;
    std::string full = dir + "/" + e->d_name;
    if (stat(full.c_str(), &st) == 0) {
      data.dwFileAttributes = AttributesOf(st);
      data.ftLastWriteTime = ToFileTime(st.st_mtim);
      data.ftLastAccessTime = ToFileTime(st.st_atim);
      data.ftCreationTime = ToFileTime(st.st_ctim);
      uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data.nFileSizeLow = static_cast<DWORD>(size);
    }
    std::copy(name.begin(), name.end(), data.cFileName);
    found.emplace_back(std::move(name), data);
  }
  closedir(d);
  // A fixed order, as the native file systems give, instead of hash order.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) find->entries.push_back(f.second);
  if (find->entries.empty()) {
    delete find;
    g_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  *findData = find->entries[0];
  find->next = 1;
  return find;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  FindObject* find = AsFind(handle);
  if (find == nullptr || findData == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *findData = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  FindObject* find = AsFind(handle);
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  delete find;
  return TRUE;
}

long CompareFileTime(const FILETIME* first, const FILETIME* second) {
  uint64_t a = (static_cast<uint64_t>(first->dwHighDateTime) << 32) | first->dwLowDateTime;
  uint64_t b = (static_cast<uint64_t>(second->dwHighDateTime) << 32) | second->dwLowDateTime;
  return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL CloseHandle(HANDLE handle) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Closing the open file ends its claims.
  int rc = close(file->fd);
  file->kind = static_cast<Kind>(0);  // a stale handle is refused, never taken for a file
  delete file;
  if (rc != 0) return Fail(MapErrno(errno, std::string()));
  return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE handle, LPWSTR filePath, DWORD units, DWORD flags) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) return Fail(ERROR_INVALID_PARAMETER);
  // The kernel's name for the open file: where it is now, every link
  // resolved, whatever name it was opened by.
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(file->fd);
  const ssize_t n = readlink(link.c_str(), target, PATH_MAX);
  if (n < 0) return Fail(MapErrno(errno, std::string()));
  if (n == 0 || n >= PATH_MAX || target[0] != '/') return Fail(ERROR_PATH_NOT_FOUND);
  const std::u16string wide = Utf8ToUtf16(target, static_cast<size_t>(n));
  // Like Windows: the length without the terminator when it fits, else the
  // units needed with it.
  if (filePath == nullptr || units < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  std::copy(wide.begin(), wide.end(), filePath);
  filePath[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}

DWORD GetLastError() { return g_lastError; }

void SetLastError(DWORD errorCode) { g_lastError = errorCode; }

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR multiByte, int multiByteCount,
                        LPWSTR wide, int wideCount) {
  if (codePage != CP_UTF8 || multiByte == nullptr || wideCount < 0) {
    return static_cast<int>(Fail(ERROR_INVALID_PARAMETER));
  }
  size_t n = multiByteCount < 0 ? std::strlen(multiByte) + 1
                                : static_cast<size_t>(multiByteCount);
  std::u16string out = Utf8ToUtf16(multiByte, n);
  if (wideCount == 0) return static_cast<int>(out.size());
  if (wide == nullptr || out.size() > static_cast<size_t>(wideCount)) {
    return static_cast<int>(Fail(ERROR_INSUFFICIENT_BUFFER));
  }
  std::copy(out.begin(), out.end(), wide);
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR, BOOL* usedDefaultChar) {
  if (codePage != CP_UTF8 || wide == nullptr || multiByteCount < 0) {
    return static_cast<int>(Fail(ERROR_INVALID_PARAMETER));
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  size_t n = wideCount < 0 ? Utf16Length(wide) + 1 : static_cast<size_t>(wideCount);
  std::string out = Utf16ToUtf8(wide, n);
  if (multiByteCount == 0) return static_cast<int>(out.size());
  if (multiByte == nullptr || out.size() > static_cast<size_t>(multiByteCount)) {
    return static_cast<int>(Fail(ERROR_INSUFFICIENT_BUFFER));
  }
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}

UINT GetDriveTypeW(LPCWSTR root) {
  if (root == nullptr || !IsLetter(root[0]) || root[1] != u':') return DRIVE_NO_ROOT_DIR;
  if (root[2] != 0 && root[2] != u'\\' && root[2] != u'/') return DRIVE_NO_ROOT_DIR;
  lumo_posix::Drive drive;
  return lumo_posix::LookUpDrive(UpperLetter(root[0]), &drive) ? drive.type : DRIVE_NO_ROOT_DIR;
}

DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, LPDWORD length) {
  if (localName == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsLetter(localName[0]) || localName[1] != u':' || localName[2] != 0) {
    return ERROR_BAD_DEVICE;
  }
  lumo_posix::Drive drive;
  if (!lumo_posix::LookUpDrive(UpperLetter(localName[0]), &drive) || !drive.hasRemote) {
    return ERROR_NOT_CONNECTED;
  }
  const std::u16string& remote = drive.remote;
  if (remoteName == nullptr || *length < remote.size() + 1) {
    *length = static_cast<DWORD>(remote.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::copy(remote.begin(), remote.end(), remoteName);
  remoteName[remote.size()] = 0;
  return NO_ERROR;
}

// ===========================================================================
// Replacement and shrinking: MoveFileExW, SetEndOfFile.

namespace {

// Flushes the folder's entries, so that a rename in it survives a crash.
bool FlushFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

}  // namespace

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
  const bool replaces = lstat(to.c_str(), &target) == 0;
  if (replaces) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(target.st_mode) || IsReadOnlyMode(target.st_mode)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  }
  if (S_ISREG(source.st_mode) && ClaimedByAnyHandle(from)) return Fail(ERROR_SHARING_VIOLATION);
  if (replaces && S_ISREG(target.st_mode) && ClaimedByAnyHandle(to)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(MapErrno(errno, to));
  if (flags & MOVEFILE_WRITE_THROUGH) {
    const std::string toFolder = ParentDirectory(to);
    const std::string fromFolder = ParentDirectory(from);
    if (!FlushFolder(toFolder) || (fromFolder != toFolder && !FlushFolder(fromFolder))) {
      return Fail(MapErrno(errno, to));
    }
  }
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(file->access & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  if (file->position > static_cast<uint64_t>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  if (ftruncate(file->fd, static_cast<off_t>(file->position)) != 0) {
    return Fail(MapErrno(errno, std::string()));
  }
  return TRUE;
}

// ===========================================================================
// GetFullPathNameW. Kept apart from the rest of the layer: it needs only the
// current directory and the public conversion functions above.

namespace {

// The current directory as UTF-16; false with the last error set when it
// cannot be had (removed, say).
bool CurrentDirectory(std::u16string* out) {
  std::vector<char> bytes(256);
  while (getcwd(bytes.data(), bytes.size()) == nullptr) {
    if (errno != ERANGE) {
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return false;
    }
    bytes.resize(bytes.size() * 2);
  }
  const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), -1, nullptr, 0);
  if (units <= 0) return false;
  out->assign(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), -1, &(*out)[0], units);
  out->resize(static_cast<size_t>(units) - 1);
  return true;
}

// `path` without "." components and with single separators; a separator at
// the end stays.
std::u16string WithoutDotComponents(const std::u16string& path) {
  std::u16string out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find(kPathSeparator, at);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string component = path.substr(at, end - at);
    if (!component.empty() && component != u".") {
      if (out.empty() || out.back() != kPathSeparator) out += kPathSeparator;
      out += component;
    }
    at = end + 1;
  }
  if (out.empty() || path.back() == kPathSeparator) {
    if (out.empty() || out.back() != kPathSeparator) out += kPathSeparator;
  }
  return out;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string path(fileName);
  if (path[0] != kPathSeparator) {
    std::u16string directory;
    if (!CurrentDirectory(&directory)) return 0;
    path = directory + kPathSeparator + path;
  }
  const std::u16string full = WithoutDotComponents(path);
  if (buffer == nullptr || full.size() + 1 > bufferLength) {
    return static_cast<DWORD>(full.size() + 1);
  }
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  if (filePart != nullptr) {
    const size_t last = full.rfind(kPathSeparator);
    *filePart = last + 1 == full.size() ? nullptr : buffer + last + 1;
  }
  return static_cast<DWORD>(full.size());
}

// ===========================================================================
// Room for growth.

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
  if (wanted > st.st_size && fstatfs(file->fd, &where) == 0 &&
      (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC)) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
  const int result =
      wanted <= st.st_size
          ? ftruncate(file->fd, static_cast<off_t>(wanted))
          : fallocate(file->fd, FALLOC_FL_KEEP_SIZE, st.st_size,
                      static_cast<off_t>(wanted - st.st_size));
  if (result != 0) return Fail(errno == EOPNOTSUPP ? ERROR_INVALID_FUNCTION : MapErrno(errno, std::string()));
  return TRUE;
}
