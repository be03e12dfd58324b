// GUID texts: 38 characters in braces, written in lower case, compared
// without regard to case.
#ifndef ZARNLUMO_COMMON_GUID_H_
#define ZARNLUMO_COMMON_GUID_H_

#include <cstddef>
#include <cstdint>

namespace lumo {

constexpr char kBaseSnapshotGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
constexpr char kNullGuid[] = "{00000000-0000-0000-0000-000000000000}";
constexpr size_t kGuidTextLength = 38;
// Fields that hold a GUID text: 63 characters and the terminator.
constexpr size_t kGuidFieldBytes = 64;

// ASCII comparison without regard to case.
bool GuidEqual(const char* a, const char* b);

// Formats 16 bytes laid out as a Windows GUID (a little-endian 32-bit field,
// two little-endian 16-bit fields, eight bytes) as
// "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}" into `out`, which
// holds at least 39 bytes.
void FormatGuid(const uint8_t bytes[16], char out[39]);

// Fills `bytes` with a random version 4 identifier. Returns false when the
// system gave no randomness.
bool NewRandomGuid(uint8_t bytes[16]);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_GUID_H_
