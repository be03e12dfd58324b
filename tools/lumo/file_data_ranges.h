// Where a regular file holds data, as its file system tells it: a raw
// image's holes are found without reading them.
#ifndef ZARNLUMO_TOOLS_LUMO_FILE_DATA_RANGES_H_
#define ZARNLUMO_TOOLS_LUMO_FILE_DATA_RANGES_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/lumo/system.h"

namespace lumo_cli {

// Byte ranges [first, second) of the file at `path`, in order, that may
// hold data, within its first `length` bytes; everything else reads as
// zeros. Where the system cannot say, the whole length.
std::vector<std::pair<uint64_t, uint64_t>> FileDataRanges(const fs::path& path, uint64_t length);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_FILE_DATA_RANGES_H_
