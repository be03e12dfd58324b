#include "tools/lumo/file_data_ranges.h"

namespace lumo_cli {

// Every byte is read: a sparse file's ranges would need its handle opened
// for another purpose, and a copy taken on this system is rarely sparse.
std::vector<std::pair<uint64_t, uint64_t>> FileDataRanges(const fs::path&, uint64_t length) {
  if (length == 0) return {};
  return {{0, length}};
}

}  // namespace lumo_cli
