// The names of a disk's image files: "<base>.<n>.<GUID>.hds" for piece n of
// the snapshot GUID, "<base>.0.*.hds" for the first pieces of every
// snapshot, and the reverse: the GUID and base an image file's name carries.
#ifndef ZARNLUMO_COMMON_PIECE_NAMES_H_
#define ZARNLUMO_COMMON_PIECE_NAMES_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace lumo {

// The extension of an image file, matched without regard to case.
constexpr WCHAR kImageFileSuffix[] = LUMO_TEXT(".hds");
// The extension that ends the base of a series' piece names.
constexpr WCHAR kBundleSuffix[] = LUMO_TEXT(".hdd");
// The descriptor's file name inside the bundle directory.
constexpr WCHAR kDescriptorFileName[] = LUMO_TEXT("DiskDescriptor.xml");
// Units of a GUID text in a name, braces included.
constexpr size_t kGuidTextUnits = 38;
// Units of a buffer that receives a GUID text taken from a name.
constexpr size_t kGuidBufferUnits = 64;

// Whether an image record's file name may be opened: a plain name of a file
// beside the record's owner (no separators, "..", drive or device name),
// and never the descriptor, which would be read and written as sectors.
bool IsImageFileName(const WCHAR* name);

// Writes "<base>.<index>.<guid>.hds" into `dst` (capacity units, terminator
// included). Returns false, leaving `dst` empty, when it does not fit.
bool FormatPieceName(WCHAR* dst, size_t capacity, const WCHAR* base, uint32_t index,
                     const WCHAR* guid);
// Writes "<base>.0.*.hds"; same contract.
bool FormatFirstPiecePattern(WCHAR* dst, size_t capacity, const WCHAR* base);
// Writes `value` in decimal; same contract.
bool FormatDecimal(WCHAR* dst, size_t capacity, uint64_t value);

// The snapshot GUID that an image file's name (or path) carries: the 38
// units "{…}" just before a final ".hds" of any case. Copies them into
// `guid` (kGuidBufferUnits units, zero-filled) and returns true; false,
// leaving `guid` untouched, when the name ends otherwise.
bool SnapshotGuidOfImageName(const WCHAR* name, WCHAR* guid);

// Splits the file name of one piece, "<base>.<n>.<GUID>.hds" whose base
// ends in ".hdd", into its base (`base`, `baseUnits` units) and GUID
// (`guid`, kGuidBufferUnits units). False, leaving both untouched, when the
// name has not that form or the base does not fit.
bool ParsePieceName(const WCHAR* name, WCHAR* base, size_t baseUnits, WCHAR* guid);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_PIECE_NAMES_H_
