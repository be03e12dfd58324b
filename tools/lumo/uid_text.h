// A disk UID typed as GUID text, turned into the 16 bytes the library takes.
#ifndef ZARNLUMO_TOOLS_LUMO_UID_TEXT_H_
#define ZARNLUMO_TOOLS_LUMO_UID_TEXT_H_

#include <array>
#include <cstdint>
#include <string>

namespace lumo_cli {

using UidBytes = std::array<uint8_t, 16>;

// "{8-4-4-4-12}" hexadecimal, braces optional, either case, to the layout of
// a Windows GUID: first field and the two 16-bit fields little-endian, the
// last eight bytes in order. Throws UsageError naming `what` otherwise.
UidBytes ParseUid(const std::string& text, const std::string& what = "--uid");

// The same text as the disk's files hold it: in braces, lower case. Throws
// UsageError naming `what` for text ParseUid refuses.
std::string GuidText(const std::string& text, const std::string& what);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_UID_TEXT_H_
