/*
 * Converts terminated text through the system calls into fixed buffers or a sized std::string, and
 * hands the overloads on whole strings to the codec with pointer and length.
 */
#include "common/utf8.h"

#include <cstring>

#include "common/wide_string.h"
#include "platform/text_codec.h"

namespace lumo {

bool WideToUtf8(char* dst, size_t dstBytes, const WCHAR* src) {
  if (dstBytes == 0) return true;
  dst[0] = 0;
  size_t declared = 6 * WideLength(src) + 1;
  if (declared > dstBytes) declared = dstBytes;
  // The system call takes its size as an int; a larger value would not survive the cast.
  if (declared > 0x7FFFFFFF) declared = 0x7FFFFFFF;
  if (WideCharToMultiByte(CP_UTF8, 0, src, -1, dst, static_cast<int>(declared), nullptr, nullptr) ==
      0) {
    // A call that fails for lack of room may already have written part of the text.
    dst[0] = 0;
  }
  return true;
}

bool Utf8ToWide(WCHAR* dst, size_t dstUnits, const char* src) {
  if (dstUnits == 0) return true;
  dst[0] = 0;
  size_t declared = std::strlen(src) + 1;
  if (declared > dstUnits) declared = dstUnits;
  if (declared > 0x7FFFFFFF) declared = 0x7FFFFFFF;
  if (MultiByteToWideChar(CP_UTF8, 0, src, -1, dst, static_cast<int>(declared)) == 0) {
    dst[0] = 0;
  }
  return true;
}

size_t Utf8LengthOf(const WCHAR* src) {
  // A source length of -1 makes the count include the terminator, which is taken off again; a
  // failed call gives 0.
  int n = WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr);
  return n > 0 ? static_cast<size_t>(n) - 1 : 0;
}

std::string Utf8String(const WCHAR* src) {
  std::string text(Utf8LengthOf(src) + 1, '\0');
  WideToUtf8(&text[0], text.size(), src);
  // Drops the terminator's byte, and everything after the first NUL if the conversion left the
  // buffer empty.
  text.resize(text.find('\0'));
  return text;
}

bool Utf8ToUtf16Strict(const std::string& text, std::u16string* out) {
  return Utf8ToUtf16Strict(text.data(), text.size(), out);
}

std::string Utf16ToUtf8(const std::u16string& text) {
  return Utf16ToUtf8(text.data(), text.size());
}

}  // namespace lumo
