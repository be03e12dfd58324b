/*
 * Judges a disk operand before it is opened: the probe goes to DecideDiskUse, whose verdict either
 * becomes a Failure at once or travels in the NamedDisk for RequireWritable to test later.
 */
#include "tools/lumo/disk_probe.h"

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {

lumo::FileProbe ProbePath(const fs::path& path, const std::string& shown) {
  const LumoPath libraryPath = ToLumoPath(path);
  lumo::FileProbe probe = lumo::ProbeFile(libraryPath.c_str());
  // Set before DecideDiskUse gets the probe, so the user's own spelling is there with it.
  probe.shown = shown;
  return probe;
}

NamedDisk ProbeDisk(const std::string& shown, bool rawAsked) {
  NamedDisk disk;
  disk.path = ResolveDiskPath(shown);
  // The operand as given: a bundle folder is told by what it holds.
  disk.probe = ProbePath(AbsolutePath(PathFromUtf8(shown)), shown);
  disk.use = lumo::DecideDiskUse(disk.probe, rawAsked);
  if (!disk.use.opens) throw Failure(disk.use.reason);
  return disk;
}

void RequireWritable(const NamedDisk& disk) {
  if (!disk.use.writable) throw Failure(disk.use.reason + "; nothing was written");
}

}  // namespace lumo_cli
