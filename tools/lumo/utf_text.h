// Text as the command line and the terminal hold it (UTF-8) and as the
// library holds it (UTF-16).
#ifndef ZARNLUMO_TOOLS_LUMO_UTF_TEXT_H_
#define ZARNLUMO_TOOLS_LUMO_UTF_TEXT_H_

#include <string>

#include "ZarnLumo.h"

namespace lumo_cli {

// Throws Failure for text that is not valid UTF-8.
std::u16string Utf8ToUtf16(const std::string& utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::u16string& utf16);
// A NUL-terminated text from the library; null gives the empty text.
std::string LumoPathToUtf8(const LumoPathChar* text);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_UTF_TEXT_H_
