/*
 * Converts a wide path into a zero-filled string, then trims it.
 */
#include "manage/path_text.h"

#include "common/utf8.h"

namespace lumo {

std::string PathText(const WCHAR* path) {
  std::string text(Utf8LengthOf(path) + 1, '\0');
  WideToUtf8(&text[0], text.size(), path);
  // Needs a zero in the buffer: resize(npos) would throw.
  text.resize(text.find('\0'));
  return text;
}

}  // namespace lumo
