// UTF-8 <-> UTF-16, the project's one codec: without any locale, as code
// page 65001 converts. The non-Windows layer's MultiByteToWideChar and
// WideCharToMultiByte are built on it; common/utf8.h offers it to the floors
// above and to the hosts. Plain C++ on every system.
#ifndef ZARNLUMO_PLATFORM_TEXT_CODEC_H_
#define ZARNLUMO_PLATFORM_TEXT_CODEC_H_

#include <cstddef>
#include <string>

namespace lumo {

// What text that cannot be converted becomes.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the UTF-8 sequence at the start of `text` (`bytes` > 0). True with
// its code point and length; false, with a length of 1, for a byte that
// starts no valid sequence: a stray continuation byte, an overlong form, an
// encoded surrogate, a value beyond U+10FFFF, or a sequence cut short.
bool DecodeUtf8(const char* text, size_t bytes, char32_t* point, size_t* length);

// `text` as UTF-16; each byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(const char* text, size_t bytes);

// `text` as UTF-16 into `*out`; false at the first byte that starts no valid
// sequence, with `*out` then holding what came before it.
bool Utf8ToUtf16Strict(const char* text, size_t bytes, std::u16string* out);

// `text` as UTF-8; a surrogate that is not half of a pair becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t units);

}  // namespace lumo

#endif  // ZARNLUMO_PLATFORM_TEXT_CODEC_H_
