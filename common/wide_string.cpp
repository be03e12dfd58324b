/*
 * Measures, copies, compares and searches WCHAR strings with plain loops that rely on terminated,
 * non-null arguments. The bounded copies measure first and compare length plus terminator with the
 * capacity before they write any text.
 */
#include "common/wide_string.h"

#include <cstring>

#include "common/ascii.h"

namespace lumo {

size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool WideCopy(WCHAR* dst, size_t capacity, const WCHAR* src) {
  if (capacity == 0) return false;
  size_t n = WideLength(src);
  if (n + 1 > capacity) {
    dst[0] = 0;
    return false;
  }
  for (size_t i = 0; i <= n; ++i) dst[i] = src[i];
  return true;
}

bool WideAppend(WCHAR* dst, size_t capacity, const WCHAR* src) {
  size_t have = WideLength(dst);
  size_t add = WideLength(src);
  // With 3 units present and 4 to add, 8 are needed.
  if (have + add + 1 > capacity) return false;
  for (size_t i = 0; i <= add; ++i) dst[have + i] = src[i];
  return true;
}

bool WideEqual(const WCHAR* a, const WCHAR* b) {
  size_t i = 0;
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  // The loop ends at a difference or at the end of a, so equal units here mean that both strings
  // ended together.
  return a[i] == b[i];
}

bool WideEqualNoCase(const WCHAR* a, const WCHAR* b) { return EqualNoCase(a, b); }

ptrdiff_t WideFind(const WCHAR* s, const WCHAR* needle) {
  size_t n = WideLength(needle);
  for (size_t i = 0; s[i] != 0; ++i) {
    // The terminator of s differs from every needle unit, so a partial match near the end stops
    // there and reads no further.
    size_t k = 0;
    while (k < n && s[i + k] == needle[k]) ++k;
    if (k == n) return static_cast<ptrdiff_t>(i);
  }
  return n == 0 ? 0 : -1;
}

ptrdiff_t WideFindLast(const WCHAR* s, WCHAR c) {
  ptrdiff_t last = -1;
  for (size_t i = 0; s[i] != 0; ++i) {
    if (s[i] == c) last = static_cast<ptrdiff_t>(i);
  }
  return last;
}

size_t WideCutLength(const WCHAR* text, size_t units, size_t room) {
  if (units <= room) return units;
  // With 5 units, room for 3 and a high surrogate at index 2, only 2 are kept. The test for room 0
  // comes first, as room - 1 would wrap.
  const bool splitsPair = room > 0 && text[room - 1] >= 0xD800 && text[room - 1] <= 0xDBFF;
  return splitsPair ? room - 1 : room;
}

std::unique_ptr<WCHAR[]> WideDuplicate(const WCHAR* src, size_t capacity) {
  const size_t units = WideLength(src) + 1;
  if (units > capacity) return nullptr;
  std::unique_ptr<WCHAR[]> copy(new WCHAR[units]);
  std::memcpy(copy.get(), src, units * sizeof(WCHAR));
  return copy;
}

}  // namespace lumo
