/*
 * Turns GUID text into 16 UID bytes or into one normalized spelling; ParseUid holds the whole
 * grammar, and GuidText runs it first as a check before reworking the characters.
 */
#include "tools/lumo/uid_text.h"

#include <cctype>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

UidBytes ParseUid(const std::string& text, const std::string& what) {
  std::string body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const UsageError bad(what +
                       " must be GUID text like {01234567-89ab-cdef-0123-456789abcdef}, "
                       "not \"" +
                       text + "\"");
  if (body.size() != 36) throw bad;
  // Hex digits of the text in order: 8, 4, 4, 4, 12.
  uint8_t digits[16] = {};
  size_t out = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const bool hyphenHere = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenHere) {
      if (body[i] != '-') throw bad;
      continue;
    }
    // Each group has an even digit count, so a valid pair never straddles a hyphen and a full pass
    // fills all 16 bytes.
    const int high = HexValue(body[i]);
    const int low = i + 1 < body.size() ? HexValue(body[i + 1]) : -1;
    if (high < 0 || low < 0) throw bad;
    digits[out++] = static_cast<uint8_t>(high * 16 + low);
    ++i;
  }
  UidBytes uid{};
  // Data1 (4 bytes), Data2 and Data3 (2 each) are stored little-endian.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // For 01234567 the digits are 01 23 45 67 and uid[0] takes digits[3], giving 67 45 23 01.
  for (int i = 0; i < 16; ++i) uid[i] = digits[kOrder[i]];
  return uid;
}

std::string GuidText(const std::string& text, const std::string& what) {
  // Called only for its throw: past it the text has 36 characters, or 38 with braces, so size
  // alone picks the branch below.
  ParseUid(text, what);
  std::string body = text.size() == 38 ? text.substr(1, 36) : text;
  for (char& c : body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "{" + body + "}";
}

}  // namespace lumo_cli
