// Paths: the native name of a UTF-16 path, full paths, and the final path
// of an open handle.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/text_codec.h"

namespace lumo_posix {

size_t Utf16Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

std::string NativePath(LPCWSTR path) { return lumo::Utf16ToUtf8(path, Utf16Length(path)); }

}  // namespace lumo_posix

using lumo_posix::AsFile;
using lumo_posix::Fail;
using lumo_posix::FileObject;
using lumo_posix::MapErrno;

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
  const std::u16string wide = lumo::Utf8ToUtf16(target, static_cast<size_t>(n));
  // Like Windows: the length without the terminator when it fits, else the
  // units needed with it.
  if (filePath == nullptr || units < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  std::copy(wide.begin(), wide.end(), filePath);
  filePath[wide.size()] = 0;
  return static_cast<DWORD>(wide.size());
}

// GetFullPathNameW needs only the current directory and the public
// conversion functions.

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
