/*
 * Carries out a resize: SIZE becomes a count of sectors in a ResizeRequest, ResizeDiskFiles does
 * the work on the files, and its report is printed as JSON or as one sentence. The request holds a
 * final size, so a SIZE with a plus sign first needs the disk opened to learn its present size.
 * Problems leave as exceptions, UsageError for an impossible SIZE and Failure for the disk, so the
 * printing at the end deals with success alone.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo resize PATH SIZE [--shrink] [--output=json]\n"
    "\n"
    "Sets the disk's size to SIZE (bytes, or with K, M, G, T as powers of\n"
    "1024, or sectors with s), rounded up to a whole MiB as create rounds;\n"
    "+SIZE grows the disk by SIZE. Growing makes room in every image that\n"
    "must cover the new size: an expanding image's table grows (the data\n"
    "blocks in its way move to the file's end first), a plain image grows\n"
    "with zeros, a split disk's last piece grows to the piece size and new\n"
    "pieces follow. With snapshots, the images of every snapshot grow, and\n"
    "each snapshot reads zeros past its old end. The descriptor takes the\n"
    "new size last: stopped at any point, the disk opens with its old size\n"
    "or its new one, with every byte it had.\n"
    "\n"
    "A smaller size needs --shrink, and is refused while any image holds\n"
    "data past the new end (the message names the sectors). A disk open in\n"
    "another program is refused. PATH is the bundle folder or a file in it.\n"
    "\n"
    "  --shrink       allow a size below the present one\n"
    "  --output=json  one JSON object (path, sectors-before, sectors-after,\n"
    "                 blocks-moved, pieces-added, pieces-removed)\n";

// The Disk lives only as long as this call: the unique_ptr closes over it and destroys it on
// return, so Run does not hold it while ResizeDiskFiles works on the same files.
uint64_t PresentSectors(const LumoPath& path, const std::string& shown) {
  std::unique_ptr<lumo::Disk> disk;
  ClearErrorCell();
  const lumo::Status opened = lumo::Disk::Open(path.c_str(), lumo::Disk::Access::kRead, &disk);
  if (!opened.ok()) throw Failure("cannot open " + shown + ": " + opened.message(), opened.code());
  return disk->TotalSectors();
}

int Run(const Arguments& args) {
  const ParsedArguments parsed =
      ParseArguments(args, {{"--shrink", false, ""}, {"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH", "SIZE"});
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& shown = parsed.Operands()[0];
  const std::string& size = parsed.Operands()[1];
  const NamedDisk named = ProbeDisk(shown);
  RequireWritable(named);
  std::error_code error;
  // This form of exists does not throw; a lookup that fails counts as no descriptor.
  if (!fs::exists(named.path.parent_path() / "DiskDescriptor.xml", error)) {
    throw Failure(shown +
                  " is a lone image (no DiskDescriptor.xml beside it), and resize works "
                  "on bundles; \"lumo convert\" copies it into one");
  }
  const LumoPath path = ToLumoPath(named.path);
  lumo::ResizeRequest request;
  // For "+4M" the sign is cut off and "4M" is parsed, giving 8192 sectors; on a disk of 8192
  // sectors the request then becomes 16384.
  const bool by = !size.empty() && size[0] == '+';
  request.sectors = ParseSizeInSectors(by ? size.substr(1) : size, "SIZE");
  if (by) {
    const uint64_t present = PresentSectors(path, shown);
    // Compared by subtraction, because the sum itself could wrap round to a small size and pass
    // for a request to shrink.
    if (request.sectors > UINT64_MAX - present) throw UsageError("SIZE does not fit 64 bits");
    request.sectors += present;
  }
  // Judged after the sum, so it is the final size that counts: growing by 0 sectors passes on a
  // disk that has some.
  if (request.sectors == 0) throw UsageError("SIZE must be more than 0");
  request.shrink = parsed.Has("--shrink");
  // Free space is asked of the folder holding the disk. If it cannot be found out, roomBytes keeps
  // its default and the resize goes ahead.
  const fs::space_info space = fs::space(named.path.parent_path(), error);
  if (!error) request.roomBytes = space.available;
  lumo::ResizeReport report;
  ClearErrorCell();
  const lumo::Status resized = lumo::ResizeDiskFiles(path.c_str(), request, &report);
  if (!resized.ok()) {
    throw Failure("cannot resize " + shown + ": " + resized.message(), resized.code());
  }
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("path")
        .String(PathToUtf8(AbsolutePath(named.path)))
        .Key("sectors-before")
        .Number(report.sectorsBefore)
        .Key("sectors-after")
        .Number(report.sectorsAfter)
        .Key("blocks-moved")
        .Number(report.blocksMoved)
        .Key("pieces-added")
        .Number(uint64_t{report.piecesAdded})
        .Key("pieces-removed")
        .Number(uint64_t{report.piecesRemoved})
        .EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  // Equal counts are a success too. The JSON form has returned by now and shows them as two equal
  // numbers.
  if (report.sectorsAfter == report.sectorsBefore) {
    std::printf("%s has %s already\n", shown.c_str(), SectorCount(report.sectorsAfter).c_str());
    return kExitSuccess;
  }
  std::printf("resized %s from %s to %s (%s)\n", shown.c_str(),
              SectorCount(report.sectorsBefore).c_str(), SectorCount(report.sectorsAfter).c_str(),
              FormatBytes(report.sectorsAfter * kCreateSectorSize).c_str());
  return kExitSuccess;
}

}  // namespace

const Command kResizeCommand = {"resize", "grow or shrink a disk", kHelp, Run};

}  // namespace lumo_cli
