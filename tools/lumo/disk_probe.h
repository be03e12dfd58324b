// A disk operand looked at before the library opens it: an image of another
// format, a folder or a device is refused with what to do instead, and a raw
// file that only might be a disk is known as such.
#ifndef ZARNLUMO_TOOLS_LUMO_DISK_PROBE_H_
#define ZARNLUMO_TOOLS_LUMO_DISK_PROBE_H_

#include <string>

#include "manage/file_probe.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

struct NamedDisk {
  fs::path path;  // the file to hand the library (a bundle folder's inner file)
  lumo::FileProbe probe;
  lumo::DiskUse use;
};

// Throws Failure, with the reason and the route that works, when `shown`
// names nothing lumo opens as a disk. `rawAsked`: the user said --raw.
NamedDisk ProbeDisk(const std::string& shown, bool rawAsked = false);

// Throws Failure when the disk opens but takes no writes as it stands (a raw
// file outside a bundle without --raw).
void RequireWritable(const NamedDisk& disk);

// `path` probed as it stands (an input or a source, not resolved).
lumo::FileProbe ProbePath(const fs::path& path, const std::string& shown);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_DISK_PROBE_H_
