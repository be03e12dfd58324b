/*
 * Cuts paths at the last kPathSeparator and joins new names there, and decides whether a name can
 * stand for a single folder entry. DirectoryLength finds the cut that the other path functions
 * rest on. ReplaceFileName and PathBeside do not call IsPlainFileName, so checking a name is left
 * to their callers.
 */
#include "common/path.h"

#include <memory>

#include "common/ascii.h"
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
  // The 1 is for the terminator: a directory part of 3 units and a name of 5 need 9. Testing
  // before the first write keeps the buffer whole on failure.
  if (static_cast<size_t>(dir) + n + 1 > capacity) return false;
  for (size_t i = 0; i <= n; ++i) buffer[static_cast<size_t>(dir) + i] = name[i];
  return true;
}

namespace {

// Windows opens these as devices in every folder, with any extension and in
// any case: "nul.hds" is the null device, not a file.
bool IsDeviceName(const WCHAR* name) {
  size_t stem = 0;
  while (name[stem] != 0 && name[stem] != u'.') ++stem;
  while (stem > 0 && name[stem - 1] == u' ') --stem;  // "NUL .hds" too
  // Device names have 3 or 4 units; the bound also keeps the copy inside text[5], with a
  // terminator left over.
  if (stem < 3 || stem > 4) return false;
  WCHAR text[5] = {};
  for (size_t i = 0; i < stem; ++i) text[i] = name[i];
  static const WCHAR* const kDevices[] = {LUMO_TEXT("con"), LUMO_TEXT("prn"), LUMO_TEXT("aux"),
                                          LUMO_TEXT("nul")};
  for (const WCHAR* device : kDevices) {
    if (EqualNoCase(text, device)) return true;
  }
  // For "com1" this takes '1' and leaves "com" to compare. A stem of 3 units gives 0 here, which
  // fails the range test.
  const WCHAR digit = text[3];
  text[3] = 0;
  return digit >= u'1' && digit <= u'9' &&
         (EqualNoCase(text, LUMO_TEXT("com")) || EqualNoCase(text, LUMO_TEXT("lpt")));
}

}  // namespace

bool IsPlainFileName(const WCHAR* name) {
  if (name[0] == 0) return false;
  if (WideEqual(name, LUMO_TEXT(".")) || WideEqual(name, LUMO_TEXT(".."))) return false;
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') return false;
  }
  return !IsDeviceName(name);
}

std::basic_string<WCHAR> PathBeside(const WCHAR* path, const WCHAR* name) {
  std::unique_ptr<WCHAR[]> buffer(new WCHAR[kPathUnits]());
  if (!WideCopy(buffer.get(), kPathUnits, path) ||
      !ReplaceFileName(buffer.get(), kPathUnits, name)) {
    return std::basic_string<WCHAR>();
  }
  return std::basic_string<WCHAR>(buffer.get());
}

}  // namespace lumo
