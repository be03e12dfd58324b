// Other programs run as lumo's children (qemu-img for conversions), their
// output passed through or kept, and stopped with lumo on a stop request.
// POSIX only; elsewhere RunChild throws Failure.
#ifndef ZARNLUMO_TOOLS_LUMO_CHILD_PROCESS_H_
#define ZARNLUMO_TOOLS_LUMO_CHILD_PROCESS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/lumo/system.h"

namespace lumo_cli {

// The executable `name` in a folder of PATH; none when it is nowhere.
std::optional<fs::path> FindProgram(const std::string& name);

struct ChildResult {
  int exitCode = 0;          // 128 + the signal for a child a signal ended
  bool interrupted = false;  // a stop request reached lumo, and the child was stopped
  std::string output;        // standard output and error, when kept
};

enum class ChildOutput {
  kPassOn,  // the child's standard output goes to lumo's standard error, and
            // its errors there too: lumo's standard output stays for its summary
  kKeep,    // both kept in ChildResult::output
};

// Runs `argv` (argv[0] a path) and waits for it, calling `meanwhile` (when
// given) about every 20 ms. A stop request (Ctrl-C, SIGTERM, SIGHUP) sent
// to lumo alone is passed on to the child, and the child is ended with lumo
// should lumo die first. Throws Failure when it cannot be started.
ChildResult RunChild(const std::vector<std::string>& argv, ChildOutput output,
                     const std::function<void()>& meanwhile = {});

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_CHILD_PROCESS_H_
