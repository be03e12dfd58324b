/*
 * Builds image file names by joining parts into the caller's buffer, and takes the GUID and base
 * back out of such names. The piece name and pattern formatters go through Join. The parsers find
 * the GUID from the end of the name, where suffix and GUID have fixed lengths, and ParsePieceName
 * then finds the base from the front.
 */
#include "common/piece_names.h"

#include "common/path.h"
#include "common/wide_string.h"

namespace lumo {

namespace {

// Appends the parts in order; on overflow empties `dst` and returns false.
bool Join(WCHAR* dst, size_t capacity, const WCHAR* const* parts, size_t count) {
  if (capacity == 0) return false;
  dst[0] = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!WideAppend(dst, capacity, parts[i])) {
      dst[0] = 0;
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsImageFileName(const WCHAR* name) {
  return IsPlainFileName(name) && !WideEqualNoCase(name, kDescriptorFileName);
}

bool FormatDecimal(WCHAR* dst, size_t capacity, uint64_t value) {
  // The largest 64-bit value has 20 digits. They are collected lowest first, so 205 is held as 5,
  // 0, 2 and copied out in reverse; the do loop gives 0 its one digit.
  WCHAR digits[21];
  size_t n = 0;
  do {
    digits[n++] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (capacity < n + 1) {
    if (capacity > 0) dst[0] = 0;
    return false;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = digits[n - 1 - i];
  dst[n] = 0;
  return true;
}

bool FormatPieceName(WCHAR* dst, size_t capacity, const WCHAR* base, uint32_t index,
                     const WCHAR* guid) {
  WCHAR number[21];
  // A 32-bit index has at most 10 digits, so this cannot fail for lack of room.
  FormatDecimal(number, 21, index);
  const WCHAR* parts[] = {base, LUMO_TEXT("."), number, LUMO_TEXT("."), guid, LUMO_TEXT(".hds")};
  return Join(dst, capacity, parts, 6);
}

bool FormatFirstPiecePattern(WCHAR* dst, size_t capacity, const WCHAR* base) {
  const WCHAR* parts[] = {base, LUMO_TEXT(".0.*.hds")};
  return Join(dst, capacity, parts, 2);
}

}  // namespace lumo

namespace lumo {

bool SnapshotGuidOfImageName(const WCHAR* name, WCHAR* guid) {
  const size_t length = WideLength(name);
  const size_t suffix = WideLength(kImageFileSuffix);
  if (length < kGuidTextUnits + suffix ||
      !WideEqualNoCase(name + length - suffix, kImageFileSuffix)) {
    return false;
  }
  // The length test above keeps this pointer from falling before the start of the name.
  const WCHAR* text = name + length - suffix - kGuidTextUnits;
  if (text[0] != u'{' || text[kGuidTextUnits - 1] != u'}') return false;
  for (size_t i = 0; i < kGuidBufferUnits; ++i) guid[i] = i < kGuidTextUnits ? text[i] : 0;
  return true;
}

bool ParsePieceName(const WCHAR* name, WCHAR* base, size_t baseUnits, WCHAR* guid) {
  WCHAR found[kGuidBufferUnits];
  // The GUID goes to a local buffer first, because the checks below can still fail and the
  // caller's buffers must then be untouched.
  if (!SnapshotGuidOfImageName(name, found)) return false;
  // The first ".hdd." ends the base: what follows it is "<n>.<GUID>.hds".
  const ptrdiff_t hdd = WideFind(name, LUMO_TEXT(".hdd."));
  if (hdd < 0) return false;
  // In "d.hdd.0.{…}.hds" the match is at 1, so the base is the 5 units "d.hdd" and needs room for
  // 6.
  const size_t baseLength = static_cast<size_t>(hdd) + WideLength(kBundleSuffix);
  if (baseLength + 1 > baseUnits) return false;
  for (size_t i = 0; i < baseLength; ++i) base[i] = name[i];
  base[baseLength] = 0;
  for (size_t i = 0; i < kGuidBufferUnits; ++i) guid[i] = found[i];
  return true;
}

}  // namespace lumo
