// Replacing a whole file so that a reader, or a crash at any moment, finds
// the old content or the new one whole, never a part.
#ifndef ZARNLUMO_COMMON_DURABLE_FILE_H_
#define ZARNLUMO_COMMON_DURABLE_FILE_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// The temporary file's name: the target's with this behind it, in the same
// folder, so that the rename never crosses a file system.
constexpr WCHAR kDurableTemporarySuffix[] = LUMO_TEXT(".new");

// How a durable replacement ended.
enum class Replaced {
  kNo,          // the target is as it was; the temporary file is gone
  kNotDurable,  // renamed into place, but the folder could not be flushed:
                // after a crash the old or the new file may be found
  kDurable,     // the new content is in place and survives a crash
};

// Writes `text` to "<path>.new", flushes it, renames it over `path` and
// flushes the folder. Nobody may hold `path` open. Short of kDurable, the
// system's code is the last error; nothing is stored in the error cell.
Replaced ReplaceFileDurably(const WCHAR* path, const std::string& text);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_DURABLE_FILE_H_
