// The snapshot chain as lumo's JSON tells it: each level's GUID, how far
// below the opened snapshot it lies, and its image files by absolute path.
#ifndef ZARNLUMO_TOOLS_LUMO_CHAIN_LEVELS_H_
#define ZARNLUMO_TOOLS_LUMO_CHAIN_LEVELS_H_

#include <optional>
#include <string>
#include <vector>

#include "manage/disk.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

struct ChainLevel {
  std::string guid;
  std::string parent;
  bool opened = false;
  // 0 for the opened snapshot, 1 for its parent, ...; none for a snapshot
  // newer than the opened one, which reads of the disk do not reach.
  std::optional<uint64_t> depth;
  std::vector<lumo::SnapshotImageFile> images;  // file made absolute
};

// The chain of the disk whose file is `resolved` (as ResolveDiskPath gives
// it), oldest first; empty for a disk without a descriptor (a lone image).
std::vector<ChainLevel> ReadChainLevels(const fs::path& resolved);
// The same of a list already read.
std::vector<ChainLevel> ChainLevelsOf(const fs::path& resolved,
                                      const std::vector<lumo::SnapshotEntry>& list);

// Indexes into `levels` of the level `guid` and those below it, following
// each level's parent, `guid`'s first. `*brokenAt` is empty when the walk
// reached the base, else the GUID it could not go on from (no level has
// it, or the parents loop).
std::vector<size_t> LevelsDownFrom(const std::vector<ChainLevel>& levels, const std::string& guid,
                                   std::string* brokenAt);

// The image file a descriptor names, as an absolute UTF-8 path.
std::string AbsoluteImagePath(const fs::path& resolved, const std::string& file);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_CHAIN_LEVELS_H_
