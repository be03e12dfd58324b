#include "tools/lumo/chain_levels.h"

#include "tools/lumo/path_text.h"

namespace lumo_cli {

std::string AbsoluteImagePath(const fs::path& resolved, const std::string& file) {
  const fs::path folder = AbsolutePath(resolved).parent_path();
  return PathToUtf8((folder / PathFromUtf8(file)).lexically_normal());
}

std::vector<ChainLevel> ReadChainLevels(const fs::path& resolved) {
  std::vector<lumo::SnapshotEntry> list;
  const LumoPath path = ToLumoPath(resolved);
  if (!lumo::ListDiskSnapshots(path.c_str(), &list).ok()) return {};
  return ChainLevelsOf(resolved, list);
}

std::vector<ChainLevel> ChainLevelsOf(const fs::path& resolved,
                                      const std::vector<lumo::SnapshotEntry>& list) {
  std::vector<ChainLevel> levels;
  std::optional<size_t> opened;
  for (size_t i = 0; i < list.size(); ++i) {
    ChainLevel level;
    level.guid = list[i].guid;
    level.parent = list[i].parentGuid;
    level.opened = list[i].opens;
    level.images = list[i].images;
    for (lumo::SnapshotImageFile& image : level.images) {
      image.file = AbsoluteImagePath(resolved, image.file);
    }
    if (level.opened) opened = i;
    levels.push_back(std::move(level));
  }
  // Reads go from the opened snapshot to its parent, and so on to the base.
  if (opened) {
    std::string guid = levels[*opened].guid;
    for (uint64_t depth = 0; !guid.empty(); ++depth) {
      ChainLevel* found = nullptr;
      for (ChainLevel& level : levels) {
        if (level.guid == guid && !level.depth) found = &level;
      }
      if (found == nullptr) break;
      found->depth = depth;
      guid = found->parent;
    }
  }
  return levels;
}

}  // namespace lumo_cli
