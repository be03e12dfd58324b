/*
 * Answers the info command: opens one disk for reading and prints what it learns as text or as one
 * JSON object. Run resolves the operand to a path and opens it once, which fills a DiskReport
 * beside the IODiskInfo record; the text branch hands the report to DescribeReport, the JSON
 * branch hands both to ReportJson. Both functions walk the same report, so a field added to one
 * usually belongs in the other. ReportJson also measures files on the file system and reads the
 * chain's levels from the resolved path, which DescribeReport does not.
 */
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/chain_levels.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_info_text.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"

namespace lumo_cli {
namespace {

// The JSON names given here, such as virtual-size, are keys that ReportJson writes, so renaming
// one there means editing this text too.
const char kHelp[] =
    "usage: lumo info PATH [--output=json] [-U]\n"
    "\n"
    "Shows what the disk says of itself: its size in sectors and in bytes,\n"
    "geometry, sector sizes, kind (expanding or plain), the snapshot opened\n"
    "(its GUID, and whether it is the base), whether it is split into more\n"
    "than one storage, and its name; then its UID, every storage (sectors,\n"
    "image file, kind, block size, bytes), the snapshot chain, whether it can\n"
    "be written and why not, and warnings (a missing or refused descriptor, a\n"
    "missing image file, an image marked in use). An image whose header names\n"
    "a format extension lists its features and dirty bitmaps (id, granularity\n"
    "in sectors, size, and whether a backup may trust it: only when the image\n"
    "was closed cleanly); such images open read-only.\n"
    "\n"
    "  --output=json    the same as one JSON object, with virtual-size and\n"
    "                   actual-size in bytes, format, kind, split and the chain\n"
    "                   (guid, depth, image of each level)\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n"
    "\n"
    "PATH is a bundle folder (disk1.hdd), the inner file inside it, one of its\n"
    "image files (.hds, to open that image's snapshot), or a lone image file.\n";

// Pads the label and its colon to 14 columns so that values line up: "uid" gives "uid:" and ten
// spaces. Only the head goes through the fixed buffer, so the value may have any length.
std::string Line(const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "%-14s", (std::string(label) + ":").c_str());
  return head + value + "\n";
}

// Each flag brings its own leading comma, because the result is appended straight after the
// feature's name; without flags it is empty.
std::string FeatureFlags(const lumo::FeatureReport& feature) {
  std::string flags;
  if (feature.necessary) flags += ", necessary";
  if (feature.transit) flags += ", transit";
  return flags;
}

// Gives 16 digits with leading zeros, so 1 becomes 0x0000000000000001. The JSON carries this as a
// string too, since many JSON readers keep numbers as doubles, which are exact only up to 2^53.
std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Empty for a storage without an extension, so the caller can append the result unconditionally. A
// damaged extension still lists whatever features and bitmaps the report holds.
std::string DescribeExtension(const lumo::StorageReport& s) {
  const lumo::ExtensionReport& extension = s.extension;
  if (!extension.present) return std::string();
  std::string out =
      "    format extension" +
      (extension.problem.empty() ? std::string() : " (damaged: " + extension.problem + ")") + ":\n";
  for (const lumo::FeatureReport& feature : extension.features) {
    // Bitmaps get fuller lines of their own in the next loop. ExtensionJson does not skip this
    // feature, so its list can be longer than the one here.
    if (feature.name == "dirty-bitmap") continue;
    out += "      feature " + HexNumber(feature.magic) + " (" + feature.name +
           FeatureFlags(feature) + ")\n";
  }
  for (const lumo::BitmapReport& bitmap : extension.bitmaps) {
    out += "      dirty bitmap " + bitmap.id + ": granularity " +
           std::to_string(bitmap.granularity) + " sectors, " + std::to_string(bitmap.sectors) +
           " sectors, " + (bitmap.usable ? std::string("usable") : "not usable: " + bitmap.whyNot) +
           "\n";
  }
  return out;
}

// The parts appear in a fixed order, and the uid, in use and read-only lines are written even when
// there is nothing to tell, so a script can count on finding them.
std::string DescribeReport(const lumo::DiskReport& report) {
  std::string out;
  out += Line("uid", report.uid.empty() ? "none (no descriptor)" : report.uid);
  out += "storages:\n";
  for (const lumo::StorageReport& s : report.storages) {
    std::string kind = s.kind;
    if (s.blockSectors != 0) kind += ", blocks of " + std::to_string(s.blockSectors) + " sectors";
    // The end is exclusive: start 0 and end 4096 print as "sectors 0 to 4095". An empty range is
    // caught first, because end - 1 would wrap around for an unsigned 0.
    const std::string range =
        s.end > s.start ? "sectors " + std::to_string(s.start) + " to " + std::to_string(s.end - 1)
                        : std::string("no sectors");
    out += "  " + range + ": " + kind + ", " + std::to_string(s.bytes) + " bytes" +
           (s.image.empty() ? std::string() : ", " + s.image) + "\n";
    out += DescribeExtension(s);
  }
  // A report without a chain drops the heading as well, whereas the JSON then carries an empty
  // array.
  if (!report.chain.empty()) {
    out += "chain:\n";
    for (const lumo::SnapshotReport& shot : report.chain) {
      std::string marks;
      if (shot.opened) marks += " (opened)";
      if (shot.top) marks += " (top)";
      out += "  " + shot.guid + marks + "\n";
    }
  }
  // The string doubles as the flag for the first match: while it is empty the next image gets the
  // introducing words, afterwards a comma. If it is still empty at the end, no storage was marked.
  std::string inUse;
  for (const lumo::StorageReport& s : report.storages) {
    if (s.inUse) inUse += (inUse.empty() ? "marked in use: " : ", ") + s.image;
  }
  out += Line("in use", inUse.empty() ? "no" : inUse);
  out += Line("read-only", report.readOnly ? "yes: " + report.readOnlyReason : "no");
  for (const std::string& warning : report.warnings) out += "warning: " + warning + "\n";
  return out;
}

// What the disk's files take on the file system: everything in its bundle
// folder, or a lone image's files.
uint64_t ActualSize(const fs::path& resolved, const lumo::DiskReport& report) {
  std::error_code error;
  // The path is made absolute first, since a bare file name has an empty parent path.
  const fs::path folder = AbsolutePath(resolved).parent_path();
  uint64_t bytes = 0;
  // The descriptor is what marks the folder as a bundle. Then each regular file directly in it
  // counts, including images of other snapshots and files the report does not name; subfolders are
  // not entered.
  if (fs::exists(folder / "DiskDescriptor.xml", error)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_regular_file(error)) bytes += AllocatedBytes(entry.path());
    }
    return bytes;
  }
  // Without a descriptor the neighbours in the folder may be unrelated, so only images named by
  // the report count, and an image that several storages name counts once.
  std::vector<std::string> counted;
  for (const lumo::StorageReport& s : report.storages) {
    if (s.image.empty() || std::find(counted.begin(), counted.end(), s.image) != counted.end()) {
      continue;
    }
    counted.push_back(s.image);
    bytes += AllocatedBytes(PathFromUtf8(s.image));
  }
  return bytes;
}

// Writes the key and its value into the object the caller has open. Null means no extension, while
// an object with an empty problem means one that is present and undamaged.
void ExtensionJson(const lumo::ExtensionReport& extension, JsonWriter* json) {
  json->Key("extension");
  if (!extension.present) {
    json->Null();
    return;
  }
  json->BeginObject().Key("problem").String(extension.problem).Key("features").BeginArray();
  for (const lumo::FeatureReport& feature : extension.features) {
    json->BeginObject()
        .Key("name")
        .String(feature.name)
        .Key("magic")
        .String(HexNumber(feature.magic))
        .Key("necessary")
        .Bool(feature.necessary)
        .Key("transit")
        .Bool(feature.transit)
        .EndObject();
  }
  json->EndArray().Key("bitmaps").BeginArray();
  for (const lumo::BitmapReport& bitmap : extension.bitmaps) {
    json->BeginObject()
        .Key("id")
        .String(bitmap.id)
        .Key("granularity")
        .Number(uint64_t{bitmap.granularity})
        .Key("sectors")
        .Number(bitmap.sectors)
        .Key("usable")
        .Bool(bitmap.usable)
        .Key("why-not")
        .String(bitmap.whyNot)
        .EndObject();
  }
  json->EndArray().EndObject();
}

std::string ReportJson(const IODiskInfo& info, const fs::path& resolved, const std::string& path,
                       const lumo::DiskReport& report) {
  const DiskName name = SplitDiskName(info);
  JsonWriter json;
  // The uint64_t{...} wrappers pick a Number overload, as a narrower integer would suit the signed
  // and unsigned ones equally well. In virtual-size the widening also makes the product 64 bits
  // wide: 8388608 sectors of 512 bytes are 4294967296, one more than 32 bits hold.
  json.BeginObject()
      .Key("path")
      .String(path)
      .Key("format")
      .String("parallels")
      .Key("name")
      .String(name.name)
      .Key("virtual-size")
      .Number(uint64_t{info.totalSectors} * info.logicalSectorSize)
      .Key("actual-size")
      .Number(ActualSize(resolved, report))
      .Key("sectors")
      .Number(uint64_t{info.totalSectors})
      .Key("logical-sector-size")
      .Number(uint64_t{info.logicalSectorSize})
      .Key("physical-sector-size")
      .Number(uint64_t{info.physicalSectorSize})
      .Key("cylinders")
      .Number(uint64_t{info.cylinders})
      .Key("heads")
      .Number(uint64_t{info.heads})
      .Key("sectors-per-track")
      .Number(uint64_t{info.sectorsPerTrack})
      .Key("flags")
      .Number(uint64_t{info.flags})
      .Key("flags-text")
      .String(FlagWords(info.flags))
      .Key("kind")
      .String((info.flags & LUMO_DISK_FLAG_PLAIN) != 0 ? "plain" : "expanding")
      .Key("split")
      .Bool((info.flags & LUMO_DISK_FLAG_SPLIT) != 0)
      .Key("snapshot")
      .String(name.snapshotGuid)
      .Key("uid")
      .String(report.uid)
      .Key("storages")
      .BeginArray();
  // Gathers the marks of all storages for the disk-wide "in-use" key, written after the chain.
  bool inUse = false;
  for (const lumo::StorageReport& s : report.storages) {
    inUse |= s.inUse;
    json.BeginObject()
        .Key("start")
        .Number(s.start)
        .Key("end")
        .Number(s.end)
        .Key("image")
        .String(s.image)
        .Key("kind")
        .String(s.kind)
        .Key("block-sectors")
        .Number(uint64_t{s.blockSectors})
        .Key("bytes")
        .Number(s.bytes)
        .Key("in-use")
        .Bool(s.inUse);
    ExtensionJson(s.extension, &json);
    json.EndObject();
  }
  json.EndArray().Key("chain").BeginArray();
  // The report knows the order and marks of the snapshots, these levels their depth and images;
  // the two are joined by GUID below. The pointers taken in the loop point into this vector, so it
  // must stay unchanged until the loop ends.
  const std::vector<ChainLevel> levels = ReadChainLevels(resolved);
  for (const lumo::SnapshotReport& shot : report.chain) {
    const ChainLevel* level = nullptr;
    for (const ChainLevel& candidate : levels) {
      if (candidate.guid == shot.guid) level = &candidate;
    }
    // The chain of calls ends on a key, so exactly one branch below has to write its value. A
    // depth that is not known becomes null instead of a misleading 0.
    json.BeginObject()
        .Key("guid")
        .String(shot.guid)
        .Key("parent")
        .String(shot.parent)
        .Key("opened")
        .Bool(shot.opened)
        .Key("top")
        .Bool(shot.top)
        .Key("depth");
    // A lone image is its own chain of one.
    if (level != nullptr && level->depth) {
      json.Number(*level->depth);
    } else if (levels.empty() && shot.opened) {
      json.Number(uint64_t{0});
    } else {
      json.Null();
    }
    json.Key("image");
    // Only the first image is named, even when the level has several, as on a split disk.
    if (level != nullptr && !level->images.empty()) {
      json.String(level->images.front().file);
    } else if (levels.empty() && shot.opened && !report.storages.empty()) {
      json.String(report.storages.front().image);
    } else {
      json.Null();
    }
    json.EndObject();
  }
  json.EndArray()
      .Key("in-use")
      .Bool(inUse)
      .Key("read-only")
      .Bool(report.readOnly)
      .Key("read-only-reason")
      .String(report.readOnlyReason)
      .Key("warnings")
      .BeginArray();
  for (const std::string& warning : report.warnings) json.String(warning);
  json.EndArray().EndObject();
  return json.Text();
}

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--output", true, ""}, kForceShareOption});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH"});
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& shown = parsed.Operands()[0];
  const fs::path resolved = ProbeDisk(shown).path;
  // Kept in a local so that it lasts as long as Run. Locals are destroyed in reverse order, so the
  // disk opened below goes before it.
  const auto shared = ShareIfAsked(parsed, "info", shown);
  // One open gives the record and the report.
  lumo::DiskReport report;
  std::unique_ptr<Disk> disk =
      Disk::OpenManaged(resolved, shown, lumo::Disk::Access::kRead, &report);
  const IODiskInfo info = disk->Info();
  const std::string libraryPath = disk->LibraryPath();
  if (json) {
    // Both texts already end with a newline, so fputs, which adds none, is enough.
    std::fputs(ReportJson(info, resolved, libraryPath, report).c_str(), stdout);
  } else {
    std::fputs((DescribeDiskInfo(info, libraryPath) + DescribeReport(report)).c_str(), stdout);
  }
  return kExitSuccess;
}

}  // namespace

const Command kInfoCommand = {"info", "show a disk's size, geometry, kind, storages and snapshots",
                              kHelp, Run};

}  // namespace lumo_cli
