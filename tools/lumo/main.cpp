// lumo: the command-line host of the library.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/lumo/command.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

// Every command, in the order the overview lists them.
const std::vector<const Command*>& AllCommands() {
  // Built on the first call and shared afterwards. The order also settles ties in NearestCommand,
  // where the earlier of two equally close names wins.
  static const std::vector<const Command*> commands = {
      &kInfoCommand,   &kCheckCommand,  &kMapCommand,      &kCreateCommand,  &kImportCommand,
      &kExportCommand, &kDumpCommand,   &kSnapshotCommand, &kConvertCommand, &kCompactCommand,
      &kServeCommand,  &kResizeCommand, &kCompareCommand};
  return commands;
}

// The number of single-letter edits that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough: after pass i, row[j] is the distance between the first i
  // letters of `a` and the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous pass's value for j - 1, which the write to row[j - 1] has already
    // replaced by the time row[j] needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of dropping a letter of `a`, inserting one of `b`, or going on from the
      // diagonal, which is free when the letters match. Swapped letters count as two edits: "mpa"
      // to "map" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped name most likely meant, or null when none is close.
const Command* NearestCommand(const std::string& name) {
  const Command* nearest = nullptr;
  // Starting at 3 with a strict comparison accepts distances up to 2, so "mpa" still suggests
  // "map" and a name three edits from every command suggests nothing.
  size_t best = 3;
  for (const Command* command : AllCommands()) {
    const size_t distance = EditDistance(name, command->name);
    if (distance < best) {
      best = distance;
      nearest = command;
    }
  }
  return nearest;
}

const Command* FindCommand(const std::string& name) {
  for (const Command* command : AllCommands()) {
    if (name == command->name) return command;
  }
  return nullptr;
}

void PrintOverview(std::FILE* out) {
  std::fputs(
      "usage: lumo COMMAND [ARGUMENTS]\n"
      "\n"
      "Reads, writes and creates virtual disks of the Parallels format: a bundle\n"
      "folder (disk1.hdd) with DiskDescriptor.xml and .hds image files.\n"
      "\n"
      "commands:\n",
      out);
  for (const Command* command : AllCommands()) {
    std::fprintf(out, "  %-8s %s\n", command->name, command->summary);
  }
  std::fputs(
      "\n"
      "\"lumo COMMAND --help\" tells more of each; \"lumo --version\" (or -V)\n"
      "shows the version. Exit codes: 0 success, 1 failure, 2 a command line that\n"
      "is not understood (check has its own: see \"lumo check --help\").\n",
      out);
}

// Tells the user of a failure on standard error, and a script that asked for
// JSON in an error object too; returns `exitCode`.
int Fail(const std::string& text, int exitCode, bool json, int32_t code, const std::string& cause) {
  // Buffered output goes out first, so that what the command already printed comes before the
  // message when both streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (json) PrintJsonError(text, code, cause);
  return exitCode;
}

// Settles the global options first, then finds the command and runs it; the handlers at the end
// turn its exceptions into exit codes.
int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (name == "--help" || name == "-h" || (name == "help" && args.size() == 1)) {
    PrintOverview(stdout);
    return kExitSuccess;
  }
  if (name == "--version" || name == "-V") {
    std::puts("lumo 1.0");
    return kExitSuccess;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const Command* command = FindCommand(name);
  // "lumo help map" runs as "lumo map --help". args[1] exists here because a lone "help" returned
  // above; words after it are dropped.
  if (name == "help") {
    command = FindCommand(args[1]);
    rest = {"--help"};
  }
  // Worked out before the command is checked or run, so that an unknown name or a usage error can
  // also be reported as JSON.
  const bool json = AsksForJson(rest);
  if (command == nullptr) {
    const std::string& unknown = name == "help" ? args[1] : name;
    const Command* nearest = NearestCommand(unknown);
    const std::string line =
        "lumo: unknown command \"" + unknown + "\"; " +
        (nearest != nullptr ? "did you mean \"" + std::string(nearest->name) + "\"?"
                            : std::string("\"lumo --help\" lists them"));
    return Fail(line, kExitUsage, json, 0, "bad-argument");
  }
  const std::string prefix = std::string("lumo ") + command->name + ": ";
  try {
    // The flush below must stay inside this try block: buffered text may fail to be written only
    // then, and the Failure thrown for it is reported by the same handlers.
    const int code = command->run(rest);
    // A full disk or a closed pipe on standard output is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
    return code;
  } catch (const UsageError& error) {
    return Fail(prefix + error.what() + " (\"lumo " + command->name + " --help\" shows how)",
                kExitUsage, json, 0, "bad-argument");
  } catch (const Failure& error) {
    std::string cause = error.cause();
    // An interrupt is named as the cause only when the failure brought neither a cause nor a code,
    // so a more exact reason is kept.
    if (cause.empty() && error.code() == 0 && InterruptRequested()) cause = "interrupted";
    return Fail(prefix + error.what(), kExitFailure, json, error.code(), cause);
  } catch (const std::bad_alloc&) {
    return Fail(prefix + "out of memory", kExitFailure, json, 0, "no-memory");
  } catch (const std::exception& error) {
    return Fail(prefix + error.what(), kExitFailure, json, 0, "");
  }
}

}  // namespace
}  // namespace lumo_cli

int main(int argc, char** argv) {
  // Comes before the command runs, because Main asks InterruptRequested when it reports a failure.
  lumo_cli::InstallInterruptHandler();
  return lumo_cli::Main(lumo_cli::CommandLineArguments(argc, argv));
}
