/*
 * Stands in where lumo runs no children: the search finds nothing, and a run throws Failure naming
 * the program, if one was given.
 */
#include "tools/lumo/child_process.h"

#include "tools/lumo/command.h"

namespace lumo_cli {

std::optional<fs::path> FindProgram(const std::string&) { return std::nullopt; }

ChildResult RunChild(const std::vector<std::string>& argv, ChildOutput,
                     const std::function<void()>&) {
  throw Failure("running " + (argv.empty() ? std::string("a program") : argv[0]) +
                " from lumo needs Linux");
}

}  // namespace lumo_cli
