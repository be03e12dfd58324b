// lumo: the command-line host of the library.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/lumo/commands.h"
#include "tools/lumo/failure.h"
#include "tools/lumo/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include "tools/lumo/utf_text.h"
#endif

namespace lumo_cli {
namespace {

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

// The arguments as UTF-8: Windows hands a program its command line in the
// local code page, so it is read again as UTF-16 there.
std::vector<std::string> CommandLine(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const std::wstring arg(wide[i]);
    args.push_back(Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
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
  return lumo_cli::Main(lumo_cli::CommandLine(argc, argv));
}
