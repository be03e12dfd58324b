/*
 * Converts text in both directions one code point at a time, each passing through a char32_t.
 * DecodeUtf8 alone judges UTF-8: the lenient conversion replaces what it refuses and goes on, the
 * strict one stops there. Both advance by the length it reports, which is at least 1 even on
 * failure, so their loops end. The append helpers check nothing and rely on their callers for a
 * valid code point.
 */
#include "platform/text_codec.h"

namespace lumo {

namespace {

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Above U+FFFF the offset from 0x10000 is split into two halves of ten bits: U+1D11E leaves
// 0xD11E, which gives 0xD834 and 0xDD1E.
void AppendUtf16(std::u16string* out, char32_t point) {
  if (point >= 0x10000) {
    point -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(point));
  }
}

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string* out, char32_t point) {
  if (point < 0x80) {
    out->push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (point >> 6)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace

bool DecodeUtf8(const char* text, size_t bytes, char32_t* point, size_t* length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = s[0];
  *length = 1;
  *point = lead;
  if (lead < 0x80) return true;
  int extra;
  char32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    // A continuation byte, or F8 and above, cannot lead a sequence.
    return false;
  }
  // The lead counts among the bytes, so extra = 2 needs at least 3. This keeps the loop below
  // inside the text.
  if (static_cast<size_t>(extra) >= bytes) return false;
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The smallest value that needs each length, indexed by extra. C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  static const char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[extra] || cp > 0x10FFFF || IsSurrogate(cp)) return false;
  *point = cp;
  *length = static_cast<size_t>(extra) + 1;
  return true;
}

std::u16string Utf8ToUtf16(const char* text, size_t bytes) {
  std::u16string out;
  out.reserve(bytes);
  for (size_t i = 0; i < bytes;) {
    char32_t point;
    size_t length;
    // Only one byte is skipped, so the bytes after a bad lead are each tried afresh and valid text
    // among them is kept.
    if (!DecodeUtf8(text + i, bytes - i, &point, &length)) point = kReplacementCharacter;
    AppendUtf16(&out, point);
    i += length;
  }
  return out;
}

bool Utf8ToUtf16Strict(const char* text, size_t bytes, std::u16string* out) {
  out->clear();
  out->reserve(bytes);
  for (size_t i = 0; i < bytes;) {
    char32_t point;
    size_t length;
    if (!DecodeUtf8(text + i, bytes - i, &point, &length)) return false;
    AppendUtf16(out, point);
    i += length;
  }
  return true;
}

std::string Utf16ToUtf8(const char16_t* text, size_t units) {
  std::string out;
  // Enough for the worst case: one unit gives at most 3 bytes, and a pair gives 4 for its two
  // units.
  out.reserve(units * 3);
  for (size_t i = 0; i < units; ++i) {
    char32_t point = text[i];
    // A high surrogate followed by another high is replaced alone, leaving the second free to
    // start a pair.
    if (IsHighSurrogate(point) && i + 1 < units && IsLowSurrogate(text[i + 1])) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsSurrogate(point)) {
      point = kReplacementCharacter;
    }
    AppendUtf8(&out, point);
  }
  return out;
}

}  // namespace lumo
