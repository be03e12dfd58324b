#include <cstdio>

#include "manage/disk.h"
#include "manage/system_error_text.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo map PATH [--output=json] [-U]\n"
    "\n"
    "Lists the disk's sectors in ranges, in order: for each range whether it\n"
    "is allocated and, when it is, the image file that holds it (through the\n"
    "snapshot chain) and the byte offset in that file where it starts. An\n"
    "unallocated range reads as zeros.\n"
    "\n"
    "  --output=json    one JSON object: sectors, and ranges with start, count,\n"
    "                   allocated, image and offset\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--output", true, ""}, kForceShareOption});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH"});
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& shown = parsed.Operands()[0];
  const LumoPath path = ToLumoPath(ProbeDisk(shown).path);
  const auto shared = ShareIfAsked(parsed, "map", shown);

  ClearErrorCell();
  std::vector<lumo::MappedRange> ranges;
  uint64_t sectors = 0;
  const lumo::Status mapped = lumo::MapWholeDisk(path.c_str(), &ranges, &sectors);
  if (!mapped.ok()) {
    if (mapped.code() == lumo::kSharingViolationCode) {
      throw Failure(shown + " is in use by another program");
    }
    throw Failure("cannot map the disk " + shown + ": " + lumo::DescribeErrorCode(mapped.code()));
  }
  if (json) {
    JsonWriter out;
    out.BeginObject().Key("sectors").Number(sectors).Key("ranges").BeginArray();
    for (const lumo::MappedRange& r : ranges) {
      out.BeginObject().Key("start").Number(r.start).Key("count").Number(r.count)
          .Key("allocated").Bool(r.allocated);
      if (r.allocated) out.Key("image").String(r.image).Key("offset").Number(r.offset);
      out.EndObject();
    }
    out.EndArray().EndObject();
    std::fputs(out.Text().c_str(), stdout);
    return kExitSuccess;
  }
  std::printf("%-12s %-12s %-12s %s\n", "start", "count", "offset", "image");
  for (const lumo::MappedRange& r : ranges) {
    if (r.allocated) {
      std::printf("%-12llu %-12llu %-12llu %s\n", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.count),
                  static_cast<unsigned long long>(r.offset), r.image.c_str());
    } else {
      std::printf("%-12llu %-12llu %-12s %s\n", static_cast<unsigned long long>(r.start),
                  static_cast<unsigned long long>(r.count), "-", "(not allocated: zeros)");
    }
  }
  return kExitSuccess;
}

}  // namespace

const Command kMapCommand = {"map", "list which image file holds each range of a disk's sectors",
                             kHelp, Run};

}  // namespace lumo_cli
