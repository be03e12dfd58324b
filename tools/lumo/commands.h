// The commands of lumo. Each takes the arguments after its name, returns an
// exit code, and throws Failure or UsageError to end early.
#ifndef ZARNLUMO_TOOLS_LUMO_COMMANDS_H_
#define ZARNLUMO_TOOLS_LUMO_COMMANDS_H_

#include <string>
#include <vector>

namespace lumo_cli {

using Arguments = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  const char* help;  // the full text of "lumo NAME --help"
  int (*run)(const Arguments& args);
};

extern const Command kInfoCommand;
extern const Command kCreateCommand;
extern const Command kExportCommand;
extern const Command kImportCommand;
extern const Command kDumpCommand;

// Every command, in the order the help lists them.
const std::vector<const Command*>& AllCommands();
const Command* FindCommand(const std::string& name);

class ParsedArguments;
// Prints `help` on standard output when --help was given; true then.
bool ShowHelpIfAsked(const ParsedArguments& parsed, const char* help);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_COMMANDS_H_
