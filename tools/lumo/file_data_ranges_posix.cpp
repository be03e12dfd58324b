#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/lumo/file_data_ranges.h"

namespace lumo_cli {

std::vector<std::pair<uint64_t, uint64_t>> FileDataRanges(const fs::path& path, uint64_t length) {
  if (length == 0) return {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{0, length}};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  off_t at = 0;
  while (static_cast<uint64_t>(at) < length) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO: nothing but a hole from here; anything else: the system
      // cannot tell, so all of the rest is read.
      if (errno != ENXIO) ranges.emplace_back(static_cast<uint64_t>(at), length);
      break;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) > length) hole = static_cast<off_t>(length);
    if (static_cast<uint64_t>(data) >= length) break;
    ranges.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
    at = hole;
  }
  close(fd);
  return ranges;
}

}  // namespace lumo_cli
