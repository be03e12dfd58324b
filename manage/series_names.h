// The file names new images of an existing bundle take: the series naming
// creation gives its pieces, "<base>.<storage>.<GUID>.hds".
#ifndef ZARNLUMO_MANAGE_SERIES_NAMES_H_
#define ZARNLUMO_MANAGE_SERIES_NAMES_H_

#include <cstdint>
#include <string>

#include "common/records.h"

namespace lumo {

// "<base>" of the image's "<base>.<n>.<GUID>.hds", else the disk's Name
// with ".hdd", as creation names an inner file.
std::string NameBase(const tag_ParallelsDiskImageInfo& image, const std::string& diskName);

std::string PieceFileName(const std::string& base, int32_t index, const std::string& guid);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SERIES_NAMES_H_
