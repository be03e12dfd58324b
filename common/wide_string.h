// NUL-terminated UTF-16 strings in fixed buffers. WCHAR is char16_t outside
// Windows, where the C library has no wide-string functions for it, so the
// core uses these everywhere. Every copy is bounded by the destination's
// capacity in units, terminator included.
#ifndef ZARNLUMO_COMMON_WIDE_STRING_H_
#define ZARNLUMO_COMMON_WIDE_STRING_H_

#include <cstddef>
#include <memory>

#include "platform/platform.h"

namespace lumo {

// Units before the terminator.
size_t WideLength(const WCHAR* s);

// Copies `src` with its terminator. Returns false, leaving `dst` empty, when
// it does not fit `capacity` units.
bool WideCopy(WCHAR* dst, size_t capacity, const WCHAR* src);

// Appends `src` to the string in `dst`. Returns false, leaving `dst`
// unchanged, when the result does not fit `capacity` units.
bool WideAppend(WCHAR* dst, size_t capacity, const WCHAR* src);

// Exact comparison.
bool WideEqual(const WCHAR* a, const WCHAR* b);

// Comparison that ignores the case of ASCII letters (GUID texts, extensions).
bool WideEqualNoCase(const WCHAR* a, const WCHAR* b);

// Index of the first occurrence of `needle` in `s`, or -1. Case matters.
ptrdiff_t WideFind(const WCHAR* s, const WCHAR* needle);

// Index of the last occurrence of `c` in `s`, or -1.
ptrdiff_t WideFindLast(const WCHAR* s, WCHAR c);

// How many of the `units` units of `text` to keep within `room` units: all
// of them when they fit, else `room`, one fewer when the last unit kept
// would be a high surrogate: a cut never splits a surrogate pair.
size_t WideCutLength(const WCHAR* text, size_t units, size_t room);

// A heap copy of `src` sized to it, terminator included; null when it needs
// more than `capacity` units.
std::unique_ptr<WCHAR[]> WideDuplicate(const WCHAR* src, size_t capacity);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_WIDE_STRING_H_
