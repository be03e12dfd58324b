/*
 * Wraps the common UTF-8 and UTF-16 converters for the command line, turning a failed strict
 * conversion into a Failure that quotes the text.
 */
#include "tools/lumo/utf_text.h"

#include "common/utf8.h"
#include "tools/lumo/command.h"

namespace lumo_cli {

// LumoPathToUtf8 casts unit by unit, so a wider path character would lose its high bits there.
static_assert(sizeof(LumoPathChar) == sizeof(char16_t), "library paths are UTF-16");

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  if (!lumo::Utf8ToUtf16Strict(utf8, &out)) {
    throw Failure("\"" + utf8 + "\" is not valid UTF-8 text");
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& utf16) { return lumo::Utf16ToUtf8(utf16); }

std::string LumoPathToUtf8(const LumoPathChar* text) {
  if (text == nullptr) return std::string();
  std::u16string wide;
  for (const LumoPathChar* p = text; *p != 0; ++p) wide.push_back(static_cast<char16_t>(*p));
  return Utf16ToUtf8(wide);
}

}  // namespace lumo_cli
