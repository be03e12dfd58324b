/*
 * Keeps the table of commands, finds one by its exact name, and answers --help for a command's own
 * code.
 */
#include "tools/lumo/commands.h"

#include <cstdio>

#include "tools/lumo/arguments.h"

namespace lumo_cli {

const std::vector<const Command*>& AllCommands() {
  // Built once, on the first call; callers share it by reference.
  static const std::vector<const Command*> commands = {
      &kInfoCommand, &kCreateCommand, &kImportCommand, &kExportCommand, &kDumpCommand};
  return commands;
}

const Command* FindCommand(const std::string& name) {
  for (const Command* command : AllCommands()) {
    if (name == command->name) return command;
  }
  return nullptr;
}

bool ShowHelpIfAsked(const ParsedArguments& parsed, const char* help) {
  if (!parsed.Has("--help")) return false;
  std::fputs(help, stdout);
  return true;
}

}  // namespace lumo_cli
