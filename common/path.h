// Paths: UTF-16, in heap buffers of kPathUnits units (32767 and the
// terminator). The separator is the platform's (kPathSeparator).
#ifndef ZARNLUMO_COMMON_PATH_H_
#define ZARNLUMO_COMMON_PATH_H_

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace lumo {

constexpr size_t kPathUnits = 32768;

// Length of the directory part: everything up to and including the last
// separator; -1 when the path has no separator.
ptrdiff_t DirectoryLength(const WCHAR* path);

// The last component (what follows the last separator); the whole path when
// it has none.
const WCHAR* LastComponent(const WCHAR* path);

// Replaces everything after the last separator of the path in `buffer`
// (capacity `capacity` units) with `name`. Returns false, leaving the buffer
// unchanged, when there is no separator or the result does not fit.
bool ReplaceFileName(WCHAR* buffer, size_t capacity, const WCHAR* name);

// The path of the entry `name` in the folder that holds `path`; empty when
// `path` has no separator or the result does not fit kPathUnits.
std::basic_string<WCHAR> PathBeside(const WCHAR* path, const WCHAR* name);

// Whether `name` can only name an entry of the directory it is joined to:
// not empty, not "." or "..", free of both separators and ':', and no
// Windows device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any case,
// with or without an extension).
bool IsPlainFileName(const WCHAR* name);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_PATH_H_
