// UTF-8 <-> UTF-16: the shared conversions with the system's code page 65001,
// and the project's own codec (platform/text_codec.h) for the floors above
// and the hosts.
#ifndef ZARNLUMO_COMMON_UTF8_H_
#define ZARNLUMO_COMMON_UTF8_H_

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace lumo {

// Empties `dst`, then converts the whole of `src`, terminator included. The
// capacity declared to the system is 6 bytes per source unit plus 1, but
// never more than `dstBytes`, the buffer's real size: a text that does not
// fit leaves `dst` empty instead of running past it. Always returns true.
bool WideToUtf8(char* dst, size_t dstBytes, const WCHAR* src);

// The reverse: declares the source's byte length plus 1 units, bounded by
// `dstUnits`; a text that does not fit leaves `dst` empty. Always returns true.
bool Utf8ToWide(WCHAR* dst, size_t dstUnits, const char* src);

// Bytes that `src` takes in UTF-8, terminator excluded.
size_t Utf8LengthOf(const WCHAR* src);

// `src` as UTF-8, whatever its length: for reports, names and paths shown.
std::string Utf8String(const WCHAR* src);

// `text` as UTF-16 into `*out`; false when it is not UTF-8 (a stray or cut
// sequence, an overlong form, an encoded surrogate, beyond U+10FFFF).
bool Utf8ToUtf16Strict(const std::string& text, std::u16string* out);

// `text` as UTF-8; a surrogate that is not half of a pair becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_UTF8_H_
