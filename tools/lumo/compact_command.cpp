/*
 * Shrinks the expanding images of one disk bundle through the library and sums up what was gained.
 * Run settles every refusal it can before the library touches a file: help, bad arguments, a disk
 * that cannot be written, a lone image. Failures leave as exceptions, which the caller turns into
 * messages and exit codes.
 */
#include <cstdio>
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
    "usage: lumo compact PATH [--output=json]\n"
    "\n"
    "Gives back the space of the disk's expanding images that holds nothing:\n"
    "blocks of zeros under which the older snapshots read zeros too, and\n"
    "space no block uses. Blocks from the end of each file move into the\n"
    "holes and the file is cut after its last block. Every snapshot reads as\n"
    "before, also when lumo is stopped or the machine fails half way. A disk\n"
    "open in another program is refused.\n"
    "\n"
    "PATH is a bundle folder or a file in it. A lone image (no\n"
    "DiskDescriptor.xml beside it) is refused; \"lumo convert\" copies one into\n"
    "a new bundle without its zero blocks.\n"
    "\n"
    "  --output=json  the summary as one JSON object (path, bytes-before,\n"
    "                 bytes-after, images, blocks-dropped, blocks-moved), a\n"
    "                 failure as an error object\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH"});
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  // Messages name the disk as the user typed it; the JSON summary gives the absolute path instead.
  const std::string& shown = parsed.Operands()[0];
  const NamedDisk named = ProbeDisk(shown);
  RequireWritable(named);
  const fs::path& resolved = named.path;
  std::error_code error;
  // A bundle is known by the descriptor beside the image. The error_code form does not throw, and
  // a look that fails counts as no descriptor.
  if (!fs::exists(resolved.parent_path() / "DiskDescriptor.xml", error)) {
    throw Failure(shown +
                  " is a lone image (no DiskDescriptor.xml beside it), and compact works "
                  "on bundles; \"lumo convert " +
                  shown +
                  " NEW.hdd\" copies it into a new "
                  "bundle without its zero blocks");
  }
  const LumoPath path = ToLumoPath(resolved);
  lumo::CompactReport report;
  ClearErrorCell();
  const lumo::Status compacted = lumo::CompactDiskImages(path.c_str(), &report);
  if (!compacted.ok()) {
    // Carries the library's code along, so that the caller can report it with the message.
    throw Failure("cannot compact " + shown + ": " + compacted.message(), compacted.code());
  }
  // Warnings do not change the exit code. They go to standard error, which leaves standard output
  // to the summary in both formats.
  for (const std::string& warning : report.warnings) {
    std::fprintf(stderr, "lumo compact: warning: %s\n", warning.c_str());
  }
  // The numbers here are plain counts and bytes, while the text below rounds nothing away from the
  // block counts but formats the sizes for reading.
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("path")
        .String(PathToUtf8(AbsolutePath(resolved)))
        .Key("bytes-before")
        .Number(report.bytesBefore)
        .Key("bytes-after")
        .Number(report.bytesAfter)
        .Key("images")
        .Number(uint64_t{report.images})
        .Key("blocks-dropped")
        .Number(uint64_t{report.blocksDropped})
        .Key("blocks-moved")
        .Number(uint64_t{report.blocksMoved})
        .EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  // Each plural hangs on its own count: 1 gives "image", 0 and 2 give "images". The casts are
  // needed because %llu takes unsigned long long, which uint64_t need not be.
  std::printf(
      "compacted %s: %s before, %s after, in %u expanding image%s (%llu zero block%s "
      "given back, %llu block%s moved)\n",
      shown.c_str(), FormatBytes(report.bytesBefore).c_str(),
      FormatBytes(report.bytesAfter).c_str(), report.images, report.images == 1 ? "" : "s",
      static_cast<unsigned long long>(report.blocksDropped), report.blocksDropped == 1 ? "" : "s",
      static_cast<unsigned long long>(report.blocksMoved), report.blocksMoved == 1 ? "" : "s");
  return kExitSuccess;
}

}  // namespace

// Run and kHelp are local to this file and are reached only through this entry.
const Command kCompactCommand = {"compact", "give back the space of zero and unused blocks", kHelp,
                                 Run};

}  // namespace lumo_cli
