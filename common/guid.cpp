/*
 * Formats, compares and makes GUIDs; the bytes NewRandomGuid fills are in the layout FormatGuid
 * reads.
 */
#include "common/guid.h"

#include <cstdio>
#include <random>

#include "common/ascii.h"
#include "common/little_endian.h"

namespace lumo {

bool GuidEqual(const char* a, const char* b) { return EqualNoCase(a, b); }

void FormatGuid(const uint8_t b[16], char out[39]) {
  // The first three fields are stored low byte first, so bytes 33 22 11 00 print as 00112233; the
  // last eight print in stored order.
  std::snprintf(out, 39, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(LoadLe32(b)), static_cast<unsigned>(LoadLe16(b + 4)),
                static_cast<unsigned>(LoadLe16(b + 6)), b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
}

bool NewRandomGuid(uint8_t bytes[16]) {
  try {
    std::random_device source;
    for (int i = 0; i < 16; i += 4) {
      uint32_t r = source();
      StoreLe32(bytes + i, r);
    }
  } catch (...) {
    // A failure on a later draw leaves the earlier bytes already overwritten.
    return false;
  }
  // Version 4 in the high nibble of the third field (stored little-endian).
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  return true;
}

}  // namespace lumo
