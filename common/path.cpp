#include "common/path.h"

#include "common/wide_string.h"

namespace lumo {

ptrdiff_t DirectoryLength(const WCHAR* path) {
  ptrdiff_t last = WideFindLast(path, kPathSeparator);
  return last < 0 ? -1 : last + 1;
}

const WCHAR* LastComponent(const WCHAR* path) {
  ptrdiff_t dir = DirectoryLength(path);
  return dir < 0 ? path : path + dir;
}

bool ReplaceFileName(WCHAR* buffer, size_t capacity, const WCHAR* name) {
  ptrdiff_t dir = DirectoryLength(buffer);
  if (dir < 0) return false;
  size_t n = WideLength(name);
  if (static_cast<size_t>(dir) + n + 1 > capacity) return false;
  for (size_t i = 0; i <= n; ++i) buffer[static_cast<size_t>(dir) + i] = name[i];
  return true;
}

bool IsPlainFileName(const WCHAR* name) {
  if (name[0] == 0) return false;
  if (WideEqual(name, LUMO_TEXT(".")) || WideEqual(name, LUMO_TEXT(".."))) return false;
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') return false;
  }
  return true;
}

}  // namespace lumo
