// MultiByteToWideChar and WideCharToMultiByte, code page 65001 only, on the
// project's codec (text_codec.h).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/posix_internal.h"
#include "platform/text_codec.h"

using lumo_posix::Fail;
using lumo_posix::Utf16Length;

// The flags argument is unnamed and has no effect: malformed bytes become U+FFFD and do not fail
// the call.
int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR multiByte, int multiByteCount, LPWSTR wide,
                        int wideCount) {
  if (codePage != CP_UTF8 || multiByte == nullptr || wideCount < 0) {
    return static_cast<int>(Fail(ERROR_INVALID_PARAMETER));
  }
  // A negative count means terminated text, and the terminator is converted and counted too: "ab"
  // with -1 gives n = 3 and returns 3. With an explicit count no terminator is added.
  size_t n = multiByteCount < 0 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
  std::u16string out = lumo::Utf8ToUtf16(multiByte, n);
  // Zero room asks for the size needed, so wide may be null here.
  if (wideCount == 0) return static_cast<int>(out.size());
  if (wide == nullptr || out.size() > static_cast<size_t>(wideCount)) {
    return static_cast<int>(Fail(ERROR_INSUFFICIENT_BUFFER));
  }
  std::copy(out.begin(), out.end(), wide);
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR, BOOL* usedDefaultChar) {
  if (codePage != CP_UTF8 || wide == nullptr || multiByteCount < 0) {
    return static_cast<int>(Fail(ERROR_INVALID_PARAMETER));
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  size_t n = wideCount < 0 ? Utf16Length(wide) + 1 : static_cast<size_t>(wideCount);
  std::string out = lumo::Utf16ToUtf8(wide, n);
  if (multiByteCount == 0) return static_cast<int>(out.size());
  // The text is converted in full before its size is checked, so a buffer that is too small is
  // left untouched. Sizes are in bytes, not units: a single U+20AC needs 3.
  if (multiByte == nullptr || out.size() > static_cast<size_t>(multiByteCount)) {
    return static_cast<int>(Fail(ERROR_INSUFFICIENT_BUFFER));
  }
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}
