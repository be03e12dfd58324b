#include "tools/lumo/file_data_ranges.h"

#include "common/file_io.h"

namespace lumo_cli {

std::vector<std::pair<uint64_t, uint64_t>> FileDataRanges(const fs::path& path, uint64_t length) {
  if (length == 0) return {};
  const LumoPath name = ToLumoPath(path);
  // Only looked at: a program writing the file is no reason to read it all.
  lumo::ScopedHandle file(lumo::OpenForShare(name.c_str(), lumo::SharePolicy::kReaderBesideWriter));
  if (!file.valid()) return {{0, length}};
  return lumo::DataRanges(file.get(), 0, length);
}

}  // namespace lumo_cli
