/*
 * Turns the library's snapshot list into levels with absolute image paths and depths.
 * ReadChainLevels fetches the list and passes it to ChainLevelsOf, which uses LevelsDownFrom to
 * number the levels below the opened one.
 */
#include "tools/lumo/chain_levels.h"

#include <algorithm>

#include "common/guid.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {

std::string AbsoluteImagePath(const fs::path& resolved, const std::string& file) {
  const fs::path folder = AbsolutePath(resolved).parent_path();
  // For "/d/x.hdd/DiskDescriptor.xml" and "../a.hds" this gives "/d/a.hds"; an absolute `file`
  // replaces the folder.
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
    std::string brokenAt;
    const std::vector<size_t> down = LevelsDownFrom(levels, levels[*opened].guid, &brokenAt);
    // With levels A, B, C, each the parent of the next, and B opened, `down` is {1, 0}: B gets
    // depth 0, A gets 1 and C none. If the chain is broken, the levels reached still get theirs.
    for (size_t depth = 0; depth < down.size(); ++depth) levels[down[depth]].depth = depth;
  }
  return levels;
}

std::vector<size_t> LevelsDownFrom(const std::vector<ChainLevel>& levels, const std::string& guid,
                                   std::string* brokenAt) {
  std::vector<size_t> down;
  std::string at = guid;
  while (!at.empty() && at != lumo::kNullGuid) {
    size_t found = levels.size();
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].guid == at) found = i;
    }
    // The second test ends a loop of parents: each round adds a new index, so the walk cannot
    // outlast the number of levels.
    if (found == levels.size() || std::find(down.begin(), down.end(), found) != down.end()) {
      *brokenAt = at;
      return down;
    }
    down.push_back(found);
    at = levels[found].parent;
  }
  brokenAt->clear();
  return down;
}

}  // namespace lumo_cli
