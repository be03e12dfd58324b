/*
 * Lists which image file holds each sector range of a disk, or which ranges a dirty bitmap marks,
 * as a text table or JSON. Run reads the options and finds the disk, then either hands over to
 * PrintDirty or asks the library for the whole map. Text output shows the library's ranges as they
 * come, counted in sectors; JSON output goes through MapJson, which joins neighbours, converts
 * sectors to bytes and takes each depth from DepthOfImage. Library errors are thrown as Failure
 * with their code, so a normal return means success.
 */
#include <algorithm>
#include <cstdio>

#include "manage/disk.h"
#include "manage/system_error_text.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/chain_levels.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo map PATH [--output=json] [-U] [--dirty BITMAP-ID]\n"
    "\n"
    "Lists the disk's sectors in ranges, in order: for each range whether it\n"
    "is allocated and, when it is, the image file that holds it (through the\n"
    "snapshot chain) and the byte offset in that file where it starts. An\n"
    "unallocated range reads as zeros.\n"
    "\n"
    "  --output=json    one JSON object: virtual-size, sectors, and ranges in\n"
    "                   bytes as \"qemu-img map --output=json\" lists them (start,\n"
    "                   length, depth, present, zero, data, offset), with the\n"
    "                   image that holds each\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n"
    "  --dirty BITMAP-ID  list instead the ranges the image's dirty bitmap with\n"
    "                   that id (as \"lumo info\" shows it) marks as changed: what\n"
    "                   an incremental backup copies. Refused when the bitmap\n"
    "                   cannot be trusted (the image was not closed cleanly)\n";

// Block tables and the map count sectors of this many bytes.
constexpr uint64_t kMapSectorBytes = 512;

// Each range's depth below the opened snapshot, found by the image holding
// it; a range no image holds was looked for down to the base.
struct DepthOfImage {
  // Reads the chain once, so that the lookups for each range work from memory. `deepest` stays 0
  // when no level has a depth.
  explicit DepthOfImage(const fs::path& resolved) : levels(ReadChainLevels(resolved)) {
    for (const ChainLevel& level : levels) {
      if (level.depth) deepest = std::max(deepest, *level.depth);
    }
  }
  // With levels at depths 0, 1 and 2, an unallocated range gets 2, because every level had to be
  // searched to find it empty. An allocated range gets the depth of the level whose file equals
  // its image exactly; a matching level without a depth is passed over.
  uint64_t Of(const lumo::MappedRange& range) const {
    if (!range.allocated) return deepest;
    for (const ChainLevel& level : levels) {
      for (const lumo::SnapshotImageFile& image : level.images) {
        if (image.file == range.image && level.depth) return *level.depth;
      }
    }
    return 0;  // a lone image, its own top
  }
  std::vector<ChainLevel> levels;
  uint64_t deepest = 0;
};

// The ranges in bytes as image tools list them: one entry for each run of
// neighbours the same image holds back to back (or none holds).
JsonWriter MapJson(const fs::path& resolved, const std::vector<lumo::MappedRange>& ranges,
                   uint64_t sectors) {
  const DepthOfImage depths(resolved);
  std::vector<lumo::MappedRange> runs;
  for (const lumo::MappedRange& r : ranges) {
    if (!runs.empty()) {
      // This reference must not be used after the push_back below, which may move the elements;
      // its scope ends before that.
      lumo::MappedRange& last = runs.back();
      // Allocated ranges must also follow each other in the file: after 8 sectors at offset
      // 1048576, the next must start at 1048576 + 8 * 512 = 1052672. Unallocated ranges have no
      // meaningful offset, so it is not compared.
      const bool joins = last.allocated == r.allocated && last.image == r.image &&
                         (!r.allocated || last.offset + last.count * kMapSectorBytes == r.offset);
      // The ranges must touch on the disk as well; after a gap, a new run begins even if the image
      // and offset fit.
      if (joins && last.start + last.count == r.start) {
        last.count += r.count;
        continue;
      }
    }
    runs.push_back(r);
  }
  JsonWriter out;
  out.BeginObject()
      .Key("virtual-size")
      .Number(sectors * kMapSectorBytes)
      .Key("sectors")
      .Number(sectors)
      .Key("ranges")
      .BeginArray();
  for (const lumo::MappedRange& r : runs) {
    // Start and length are converted from sectors here, while the offset below is in bytes
    // already. "present", "data" and "allocated" carry the same value, and "zero" is its opposite.
    out.BeginObject()
        .Key("start")
        .Number(r.start * kMapSectorBytes)
        .Key("length")
        .Number(r.count * kMapSectorBytes)
        .Key("depth")
        .Number(depths.Of(r))
        .Key("present")
        .Bool(r.allocated)
        .Key("zero")
        .Bool(!r.allocated)
        .Key("data")
        .Bool(r.allocated)
        .Key("allocated")
        .Bool(r.allocated);
    // Unallocated runs leave both keys out, so a reader of the JSON must not expect them in each
    // entry.
    if (r.allocated) out.Key("offset").Number(r.offset).Key("image").String(r.image);
    out.EndObject();
  }
  out.EndArray().EndObject();
  return out;
}

// The runs a dirty bitmap marks: one line each, or JSON in bytes.
int PrintDirty(const LumoPath& path, const std::string& shown, const std::string& id, bool json) {
  ClearErrorCell();
  std::vector<lumo::DirtyRange> ranges;
  const lumo::Status found = lumo::DirtyBitmapRanges(path.c_str(), id, &ranges);
  // Checked before anything is printed, so a failed lookup leaves no partial list on standard
  // output.
  if (!found.ok()) {
    throw Failure("cannot list the dirty ranges of " + shown + ": " + found.message(),
                  found.code());
  }
  if (json) {
    JsonWriter out;
    // A bitmap with nothing marked still gives a complete object, with an empty "ranges" array.
    out.BeginObject().Key("bitmap").String(id).Key("ranges").BeginArray();
    for (const lumo::DirtyRange& r : ranges) {
      out.BeginObject()
          .Key("start")
          .Number(r.start * kMapSectorBytes)
          .Key("length")
          .Number(r.count * kMapSectorBytes)
          .Key("dirty")
          .Bool(true)
          .EndObject();
    }
    out.EndArray().EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  // The table counts in sectors, unlike the JSON: a range with start 128 and count 8 is printed as
  // such here, but as 65536 and 4096 there.
  std::printf("%-12s %s\n", "start", "count");
  for (const lumo::DirtyRange& r : ranges) {
    std::printf("%-12llu %llu\n", static_cast<unsigned long long>(r.start),
                static_cast<unsigned long long>(r.count));
  }
  return kExitSuccess;
}

int Run(const Arguments& args) {
  const ParsedArguments parsed =
      ParseArguments(args, {{"--output", true, ""}, kForceShareOption, {"--dirty", true, ""}});
  // Help is answered before the operands are checked, so "lumo map --help" needs no PATH.
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  // Has to come before Operands()[0] is read below, which needs an operand to be there.
  parsed.ExpectOperands({"PATH"});
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& shown = parsed.Operands()[0];
  const LumoPath path = ToLumoPath(ProbeDisk(shown).path);
  // Held in a variable though not used again, so that what ShareIfAsked returns lives until Run
  // ends, through both PrintDirty and MapWholeDisk.
  const auto shared = ShareIfAsked(parsed, "map", shown);
  // Branches off after the format and sharing are settled, so --output and --force-share apply to
  // the dirty list too.
  if (const auto dirty = parsed.Value("--dirty")) return PrintDirty(path, shown, *dirty, json);

  ClearErrorCell();
  std::vector<lumo::MappedRange> ranges;
  uint64_t sectors = 0;
  const lumo::Status mapped = lumo::MapWholeDisk(path.c_str(), &ranges, &sectors);
  if (!mapped.ok()) {
    // A sharing violation gets a plainer message of its own, but keeps its code for the JSON error
    // object.
    if (mapped.code() == lumo::kSharingViolationCode) {
      throw Failure(shown + " is in use by another program", mapped.code());
    }
    throw Failure("cannot map the disk " + shown + ": " + lumo::DescribeErrorCode(mapped.code()),
                  mapped.code());
  }
  if (json) {
    PrintJson(MapJson(ResolveDiskPath(shown), ranges, sectors));
    return kExitSuccess;
  }
  std::printf("%-12s %-12s %-12s %s\n", "start", "count", "offset", "image");
  // Neighbours are not joined here, so the table can have more rows than the JSON has entries. The
  // casts match %llu whatever type uint64_t is on the platform.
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

// Main finds this entry by its name and calls Run with the arguments that follow the name.
const Command kMapCommand = {"map", "list which image file holds each range of a disk's sectors",
                             kHelp, Run};

}  // namespace lumo_cli
