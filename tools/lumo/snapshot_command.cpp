/*
 * Carries out the four actions of `lumo snapshot`. Run parses the options and picks the action by
 * the first operand; each action checks its operands, resolves the disk's path, makes one library
 * call on the disk and prints the result as text or as one JSON object. The library reports
 * through a Status, which the actions turn into a thrown Failure with the same code, so the
 * printing code runs only after success.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/chain_levels.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/uid_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo snapshot create PATH [--output=json]\n"
    "       lumo snapshot list PATH [--output=json]\n"
    "       lumo snapshot delete PATH GUID [--output=json]\n"
    "       lumo snapshot revert PATH GUID [--force] [--output=json]\n"
    "\n"
    "create  takes a snapshot: the disk's content as it is now stays in the\n"
    "        newest snapshot's images, and every storage gets a new, empty\n"
    "        image that takes the writes from now on. Prints the new GUID.\n"
    "list    shows the snapshots from the oldest, which one PATH opens, and\n"
    "        the image files of each with their sizes.\n"
    "delete  removes snapshot GUID so that every other snapshot reads exactly\n"
    "        as before: its blocks go into its child's images where the child\n"
    "        has none, then the descriptor drops it, then its files go. The\n"
    "        newest snapshot (the one the disk opens at) cannot be deleted.\n"
    "revert  makes the disk read as snapshot GUID again: the snapshots above\n"
    "        it are dropped with their files, and a new, empty snapshot on\n"
    "        GUID takes the writes from now on (its GUID is printed). GUID is\n"
    "        an older snapshot, as list shows it; refused while the dropped\n"
    "        snapshots hold any block, unless --force.\n"
    "\n"
    "GUID is taken with or without braces, in either case. PATH is the\n"
    "bundle folder or a file in it. A disk open in another\n"
    "program is refused by create, delete and revert.\n"
    "\n"
    "  --output=json  one JSON object: the new GUID, the snapshots (guid,\n"
    "                 parent, opened, depth, images), the deleted GUID, or the\n"
    "                 reverted and new GUIDs\n"
    "  --force        revert also when data written since would be lost\n";

// The path the core takes for the disk the user named.
LumoPath CorePath(const std::string& argument) { return ToLumoPath(ProbeDisk(argument).path); }

// Builds one object whose "snapshots" array has an entry for each level that ChainLevelsOf derives
// from the list. Every Begin call needs its End in the reverse order, across both loops, or the
// JSON does not nest.
JsonWriter ListAsJson(const fs::path& resolved, const std::vector<lumo::SnapshotEntry>& list) {
  JsonWriter json;
  json.BeginObject().Key("snapshots").BeginArray();
  for (const ChainLevel& level : ChainLevelsOf(resolved, list)) {
    json.BeginObject()
        .Key("guid")
        .String(level.guid)
        .Key("parent")
        .String(level.parent)
        .Key("opened")
        .Bool(level.opened)
        .Key("depth");
    // The key is already written at this point, so a value must follow in either case; a level
    // without a depth gets null, and readers find "depth" in each entry.
    if (level.depth) {
      json.Number(*level.depth);
    } else {
      json.Null();
    }
    json.Key("images").BeginArray();
    for (const lumo::SnapshotImageFile& image : level.images) {
      // An image file that is missing is listed too, with "present" false, so that a reader can
      // tell which file the snapshot lacks.
      json.BeginObject()
          .Key("storage")
          .Number(int64_t{image.storage})
          .Key("image")
          .String(image.file)
          .Key("present")
          .Bool(image.present)
          .Key("bytes")
          .Number(image.bytes)
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
  return json;
}

// Numbers the entries in the order they arrive and calls the first one the base, so the list must
// come oldest first. A disk with a single snapshot that it opens at shows both marks: "1. {...}
// base (opens)".
std::string ListAsText(const std::string& shown, const std::vector<lumo::SnapshotEntry>& list) {
  std::string out = "snapshots of " + shown + ", oldest first:\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const lumo::SnapshotEntry& entry = list[i];
    std::string marks;
    if (i == 0) marks += " base";
    if (entry.opens) marks += " (opens)";
    out += "  " + std::to_string(i + 1) + ". " + entry.guid + marks + "\n";
    // The size is printed only for a file that is present; otherwise "missing" stands in its
    // place.
    for (const lumo::SnapshotImageFile& image : entry.images) {
      out += "       " + image.file + "  " +
             (image.present ? FormatBytes(image.bytes) : std::string("missing")) + "\n";
    }
  }
  if (list.empty()) out += "  (none)\n";
  return out;
}

// Takes the snapshot and prints the GUID that TakeSnapshot stored in `guid`.
int Create(const ParsedArguments& parsed, bool json) {
  parsed.ExpectOperands({"create", "PATH"});
  const fs::path resolved = ResolveDiskPath(parsed.Operands()[1]);
  // Kept in a named variable because the library gets a pointer into it through c_str(), which
  // must stay valid during the call.
  const LumoPath path = ToLumoPath(resolved);
  std::string guid;
  // Cleared directly before the library call, so that whatever the cell holds afterwards was put
  // there by this call and not left from earlier work such as resolving the path.
  ClearErrorCell();
  const lumo::Status taken = lumo::TakeSnapshot(path.c_str(), &guid);
  if (!taken.ok()) {
    throw Failure("cannot take a snapshot of " + parsed.Operands()[1] + ": " + taken.message(),
                  taken.code());
  }
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("path")
        .String(PathToUtf8(AbsolutePath(resolved)))
        .Key("guid")
        .String(guid)
        .EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  // The GUID stands alone on its line, with no words around it, so that a script can capture it
  // and hand it to delete or revert.
  std::printf("%s\n", guid.c_str());
  return kExitSuccess;
}

int List(const ParsedArguments& parsed, bool json) {
  parsed.ExpectOperands({"list", "PATH"});
  // The user's own spelling of the path goes into messages and the text heading, while the library
  // gets the resolved one.
  const std::string& shown = parsed.Operands()[1];
  const fs::path resolved = ResolveDiskPath(shown);
  const LumoPath path = ToLumoPath(resolved);
  std::vector<lumo::SnapshotEntry> list;
  ClearErrorCell();
  const lumo::Status listed = lumo::ListDiskSnapshots(path.c_str(), &list);
  if (!listed.ok()) {
    throw Failure("cannot list the snapshots of " + shown + ": " + listed.message(), listed.code());
  }
  if (json) {
    PrintJson(ListAsJson(resolved, list));
  } else {
    std::fputs(ListAsText(shown, list).c_str(), stdout);
  }
  return kExitSuccess;
}

// Deletes one snapshot by GUID. The GUID goes through GuidText before the disk is probed, so a
// malformed one is reported first, and the library and the messages below all use the form
// GuidText returned, not what was typed.
int Delete(const ParsedArguments& parsed, bool json) {
  parsed.ExpectOperands({"delete", "PATH", "GUID"});
  const std::string& shown = parsed.Operands()[1];
  const std::string guid = GuidText(parsed.Operands()[2], "GUID");
  const LumoPath path = CorePath(shown);
  ClearErrorCell();
  const lumo::Status deleted = lumo::RemoveSnapshot(path.c_str(), guid);
  if (!deleted.ok()) {
    throw Failure("cannot delete snapshot " + guid + " of " + shown + ": " + deleted.message(),
                  deleted.code());
  }
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("path")
        .String(PathToUtf8(AbsolutePath(ResolveDiskPath(shown))))
        .Key("deleted")
        .String(guid)
        .EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  std::printf("deleted snapshot %s; every other snapshot reads as before\n", guid.c_str());
  return kExitSuccess;
}

// Makes the disk read as an older snapshot. Whether the newer ones may be dropped is decided
// inside RevertToSnapshot, which is told only if --force was given; a refusal comes back as a
// failed Status like any other error.
int Revert(const ParsedArguments& parsed, bool json) {
  parsed.ExpectOperands({"revert", "PATH", "GUID"});
  const std::string& shown = parsed.Operands()[1];
  const std::string guid = GuidText(parsed.Operands()[2], "GUID");
  const LumoPath path = CorePath(shown);
  // Filled by the library with the GUID of the new snapshot that takes later writes; it is read
  // only once the Status is ok.
  std::string newGuid;
  ClearErrorCell();
  const lumo::Status reverted =
      lumo::RevertToSnapshot(path.c_str(), guid, parsed.Has("--force"), &newGuid);
  if (!reverted.ok()) {
    throw Failure("cannot revert " + shown + " to snapshot " + guid + ": " + reverted.message(),
                  reverted.code());
  }
  if (json) {
    JsonWriter out;
    // Two GUIDs are reported: "reverted" is the snapshot the user named, and "guid" is the new one
    // on top, under the same key that create uses for a new snapshot.
    out.BeginObject()
        .Key("path")
        .String(PathToUtf8(AbsolutePath(ResolveDiskPath(shown))))
        .Key("reverted")
        .String(guid)
        .Key("guid")
        .String(newGuid)
        .EndObject();
    PrintJson(out);
    return kExitSuccess;
  }
  std::printf("%s reads as snapshot %s again; new snapshot %s takes the writes\n", shown.c_str(),
              guid.c_str(), newGuid.c_str());
  return kExitSuccess;
}

int Run(const Arguments& args) {
  const ParsedArguments parsed =
      ParseArguments(args, {{"--output", true, ""}, {"--force", false, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  // Must come before the first operand is read below, since indexing an empty list is undefined.
  if (parsed.Operands().empty()) throw UsageError("missing create, list, delete or revert");
  const std::string& action = parsed.Operands()[0];
  // Read before any action starts, so that a bad --output value is refused while the disk is still
  // unchanged. If the actions read it themselves after their library call, `create --output=xml`
  // would take a snapshot and then fail.
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  if (action == "create") return Create(parsed, json);
  if (action == "list") return List(parsed, json);
  if (action == "delete") return Delete(parsed, json);
  if (action == "revert") return Revert(parsed, json);
  // Reached only when no action matched, because each branch above returns.
  throw UsageError("unknown snapshot action \"" + action + "\"; create, list, delete or revert");
}

}  // namespace

const Command kSnapshotCommand = {"snapshot", "take, list, delete and revert to snapshots", kHelp,
                                  Run};

}  // namespace lumo_cli
