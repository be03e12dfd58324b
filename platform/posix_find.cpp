// Directory search (FindFirstFileW and its kin) and file attributes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/text_codec.h"

namespace lumo_posix {

// FILE_ATTRIBUTE_NORMAL is valid only on its own, so READONLY replaces it instead of being added.
// A directory is not reported as read-only, whatever its mode.
DWORD AttributesOf(const struct stat& st) {
  DWORD attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (!S_ISDIR(st.st_mode) && IsReadOnlyMode(st.st_mode)) {
    attr = FILE_ATTRIBUTE_READONLY;
  }
  return attr;
}

}  // namespace lumo_posix

using lumo_posix::AsFind;
using lumo_posix::AttributesOf;
using lumo_posix::Fail;
using lumo_posix::FindObject;
using lumo_posix::MapErrno;
using lumo_posix::NativePath;
using lumo_posix::Utf16Length;

namespace {

FILETIME ToFileTime(const struct timespec& ts) {
  // 100-nanosecond intervals since 1601-01-01.
  constexpr uint64_t kEpochDelta = 11644473600ULL;
  // One second is 10000000 intervals, and nanoseconds are rounded down to whole hundreds. The
  // start of 1970 gives 116444736000000000, and half a second later is 5000000 more. Times before
  // 1970 also come out right back to 1601, because the unsigned sum wraps.
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// Compares unit by unit, so case matters. Without a star, `prefix` holds the whole pattern and the
// name must equal it.
bool Matches(const std::u16string& name, const std::u16string& prefix, const std::u16string& suffix,
             bool hasStar) {
  if (!hasStar) return name == prefix;
  // Keeps prefix and suffix from sharing units: "ab*ba" must not match "aba", which has 3 units
  // where 4 are needed.
  if (name.size() < prefix.size() + suffix.size()) return false;
  return name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = NativePath(fileName);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // The path goes along so that a missing file can be told from a missing folder.
    SetLastError(MapErrno(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st);
}

// Reads the whole folder now and keeps the matches in the FindObject; FindNextFileW only steps
// through them, so later changes to the folder do not show. A star works only in the last part of
// the path. The caller ends the search with FindClose.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (fileName == nullptr || findData == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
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
  // Splits the pattern at its first star: "log*.txt" becomes prefix "log" and suffix ".txt", and a
  // lone "*" leaves both empty, which matches any name.
  size_t star = pattern.find(u'*');
  const bool hasStar = star != std::u16string::npos;
  std::u16string prefix = hasStar ? pattern.substr(0, star) : pattern;
  std::u16string suffix = hasStar ? pattern.substr(star + 1) : std::u16string();

  const std::string dir = lumo::Utf16ToUtf8(dirPart.data(), dirPart.size());
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    // Here the folder itself is missing, which is a path error. MapErrno would say
    // ERROR_FILE_NOT_FOUND whenever the folder's parent exists.
    SetLastError((errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                       : MapErrno(errno, dir));
    return INVALID_HANDLE_VALUE;
  }
  auto* find = new (std::nothrow) FindObject;
  if (find == nullptr) {
    closedir(d);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> found;
  // Nothing here drops "." and "..", so a search for "*" lists them when readdir returns them.
  while (struct dirent* e = readdir(d)) {
    std::u16string name = lumo::Utf8ToUtf16(e->d_name, std::strlen(e->d_name));
    // Leaves out names that would not fit in MAX_PATH units with their terminator; the terminator
    // itself comes from the memset below.
    if (name.size() >= MAX_PATH || !Matches(name, prefix, suffix, hasStar)) continue;
    WIN32_FIND_DATAW data;
    std::memset(&data, 0, sizeof data);
    struct stat st;
    std::string full = dir + "/" + e->d_name;
    // An entry that cannot be examined, such as a link to nothing or a file deleted meanwhile, is
    // still listed, with attributes, times and size all zero.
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
    // No handle is given out for an empty result, so a handle that callers hold has at least one
    // entry.
    delete find;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *findData = find->entries[0];
  // Entry 0 has just been handed out, so FindNextFileW goes on from entry 1.
  find->next = 1;
  return find;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW findData) {
  FindObject* find = AsFind(handle);
  if (find == nullptr || findData == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // The normal end of a search; callers tell it from a real failure by this code.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *findData = find->entries[find->next++];
  return TRUE;
}

// Search handles must be closed here: CloseHandle goes through AsFile, which refuses any handle
// that is not a file's.
BOOL FindClose(HANDLE handle) {
  FindObject* find = AsFind(handle);
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  delete find;
  return TRUE;
}

// The halves are joined first, as the low ones alone would mislead: high 1, low 0 is later than
// high 0, low 0xFFFFFFFF, and gives 1. Neither pointer may be null.
long CompareFileTime(const FILETIME* first, const FILETIME* second) {
  uint64_t a = (static_cast<uint64_t>(first->dwHighDateTime) << 32) | first->dwLowDateTime;
  uint64_t b = (static_cast<uint64_t>(second->dwHighDateTime) << 32) | second->dwLowDateTime;
  return a < b ? -1 : (a > b ? 1 : 0);
}
