// The two file-name forms built from a base name: "%s.%d.%s.hds" (one piece
// of a series) and "%s.0.*.hds" (the first pieces of every snapshot).
#ifndef ZARNLUMO_COMMON_WIDE_FORMAT_H_
#define ZARNLUMO_COMMON_WIDE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace lumo {

// Writes "<base>.<index>.<guid>.hds" into `dst` (capacity units, terminator
// included). Returns false, leaving `dst` empty, when it does not fit.
bool FormatPieceName(WCHAR* dst, size_t capacity, const WCHAR* base, uint32_t index,
                     const WCHAR* guid);

// Writes "<base>.0.*.hds"; same contract.
bool FormatFirstPiecePattern(WCHAR* dst, size_t capacity, const WCHAR* base);

// Writes `value` in decimal; same contract.
bool FormatDecimal(WCHAR* dst, size_t capacity, uint64_t value);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_WIDE_FORMAT_H_
