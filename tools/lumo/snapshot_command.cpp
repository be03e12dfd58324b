#include <cstdio>
#include <string>
#include <vector>

#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/uid_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo snapshot create PATH\n"
    "       lumo snapshot list PATH [--output=json]\n"
    "       lumo snapshot delete PATH GUID\n"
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
    "\n"
    "GUID is taken with or without braces, in either case. PATH is the\n"
    "bundle folder or a file in it. A disk open in another\n"
    "program is refused by create and delete.\n";

// The path the core takes for the disk the user named.
LumoPath CorePath(const std::string& argument) { return ToLumoPath(ProbeDisk(argument).path); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ListAsJson(const std::vector<lumo::SnapshotEntry>& list) {
  std::string out = "{\"snapshots\": [";
  for (size_t i = 0; i < list.size(); ++i) {
    const lumo::SnapshotEntry& entry = list[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"guid\": " + JsonString(entry.guid) + ", \"parent\": " + JsonString(entry.parentGuid) +
           ", \"opens\": " + (entry.opens ? "true" : "false") + ", \"images\": [";
    for (size_t k = 0; k < entry.images.size(); ++k) {
      const lumo::SnapshotImageFile& image = entry.images[k];
      out += (k == 0 ? "" : ", ");
      out += "{\"storage\": " + std::to_string(image.storage) + ", \"file\": " +
             JsonString(image.file) + ", \"present\": " + (image.present ? "true" : "false") +
             ", \"bytes\": " + std::to_string(image.bytes) + "}";
    }
    out += "]}";
  }
  return out + "\n]}\n";
}

std::string ListAsText(const std::string& shown, const std::vector<lumo::SnapshotEntry>& list) {
  std::string out = "snapshots of " + shown + ", oldest first:\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const lumo::SnapshotEntry& entry = list[i];
    std::string marks;
    if (i == 0) marks += " base";
    if (entry.opens) marks += " (opens)";
    out += "  " + std::to_string(i + 1) + ". " + entry.guid + marks + "\n";
    for (const lumo::SnapshotImageFile& image : entry.images) {
      out += "       " + image.file + "  " +
             (image.present ? FormatBytes(image.bytes) : std::string("missing")) + "\n";
    }
  }
  if (list.empty()) out += "  (none)\n";
  return out;
}

int Create(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"create", "PATH"});
  const LumoPath path = CorePath(parsed.Operands()[1]);
  std::string guid;
  ClearErrorCell();
  const lumo::Status taken = lumo::TakeSnapshot(path.c_str(), &guid);
  if (!taken.ok()) {
    throw Failure("cannot take a snapshot of " + parsed.Operands()[1] + ": " + taken.message());
  }
  std::printf("%s\n", guid.c_str());
  return kExitSuccess;
}

int List(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"list", "PATH"});
  const std::string output = parsed.Value("--output").value_or("text");
  if (output != "text" && output != "json") throw UsageError("--output must be text or json");
  const std::string& shown = parsed.Operands()[1];
  const LumoPath path = CorePath(shown);
  std::vector<lumo::SnapshotEntry> list;
  ClearErrorCell();
  const lumo::Status listed = lumo::ListDiskSnapshots(path.c_str(), &list);
  if (!listed.ok()) {
    throw Failure("cannot list the snapshots of " + shown + ": " + listed.message());
  }
  std::fputs((output == "json" ? ListAsJson(list) : ListAsText(shown, list)).c_str(), stdout);
  return kExitSuccess;
}

int Delete(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"delete", "PATH", "GUID"});
  const std::string& shown = parsed.Operands()[1];
  const std::string guid = GuidText(parsed.Operands()[2], "GUID");
  const LumoPath path = CorePath(shown);
  ClearErrorCell();
  const lumo::Status deleted = lumo::RemoveSnapshot(path.c_str(), guid);
  if (!deleted.ok()) {
    throw Failure("cannot delete snapshot " + guid + " of " + shown + ": " + deleted.message());
  }
  std::printf("deleted snapshot %s; every other snapshot reads as before\n", guid.c_str());
  return kExitSuccess;
}

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  if (parsed.Operands().empty()) throw UsageError("missing create, list or delete");
  const std::string& action = parsed.Operands()[0];
  if (action != "list" && parsed.Has("--output")) throw UsageError("--output belongs to list");
  if (action == "create") return Create(parsed);
  if (action == "list") return List(parsed);
  if (action == "delete") return Delete(parsed);
  throw UsageError("unknown snapshot action \"" + action + "\"; create, list or delete");
}

}  // namespace

const Command kSnapshotCommand = {"snapshot", "take, list and delete snapshots", kHelp, Run};

}  // namespace lumo_cli
