// lumo: the command-line host of the library.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/lumo/command.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

// Every command, in the order the overview lists them.
const std::vector<const Command*>& AllCommands() {
  static const std::vector<const Command*> commands = {
      &kInfoCommand,     &kCreateCommand,  &kImportCommand,  &kExportCommand,
      &kDumpCommand,     &kSnapshotCommand, &kConvertCommand, &kCompactCommand};
  return commands;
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
      "\"lumo COMMAND --help\" tells more of each. Exit codes: 0 success,\n"
      "1 failure, 2 a command line that is not understood.\n",
      out);
}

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
  if (name == "--version") {
    std::puts("lumo 1.0");
    return kExitSuccess;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const Command* command = FindCommand(name);
  if (name == "help") {
    command = FindCommand(args[1]);
    rest = {"--help"};
  }
  if (command == nullptr) {
    std::fprintf(stderr, "lumo: unknown command \"%s\"; \"lumo --help\" lists them\n",
                 (name == "help" ? args[1] : name).c_str());
    return kExitUsage;
  }
  try {
    return command->run(rest);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "lumo %s: %s (\"lumo %s --help\" shows how)\n", command->name,
                 error.what(), command->name);
    return kExitUsage;
  } catch (const Failure& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "lumo %s: %s\n", command->name, error.what());
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "lumo %s: out of memory\n", command->name);
    return kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumo %s: %s\n", command->name, error.what());
    return kExitFailure;
  }
}

}  // namespace
}  // namespace lumo_cli

int main(int argc, char** argv) {
  lumo_cli::InstallInterruptHandler();
  return lumo_cli::Main(lumo_cli::CommandLineArguments(argc, argv));
}
