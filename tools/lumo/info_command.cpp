#include <cstdio>

#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_info_text.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo info PATH\n"
    "\n"
    "Shows what the disk says of itself: its size in sectors and in bytes,\n"
    "geometry, sector sizes, kind (expanding or plain), the snapshot opened\n"
    "(its GUID, and whether it is the base), whether it is split into more\n"
    "than one storage, and its name.\n"
    "\n"
    "PATH is a bundle folder (disk1.hdd), the inner file inside it, one of its\n"
    "image files (.hds, to open that image's snapshot), or a lone image file.\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH"});
  const std::string& shown = parsed.Operands()[0];
  std::unique_ptr<Disk> disk = Disk::Open(ResolveDiskPath(shown), shown);
  std::fputs(DescribeDiskInfo(disk->Info(), disk->LibraryPath()).c_str(), stdout);
  return kExitSuccess;
}

}  // namespace

const Command kInfoCommand = {"info", "show a disk's size, geometry, kind and snapshot", kHelp, Run};

}  // namespace lumo_cli
