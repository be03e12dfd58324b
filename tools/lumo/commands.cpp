#include "tools/lumo/commands.h"

namespace lumo_cli {

const std::vector<const Command*>& AllCommands() {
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

}  // namespace lumo_cli
