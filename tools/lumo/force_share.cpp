/*
 * Defines the --force-share option and acts on it for the commands. Without the option the caller
 * gets null; with it, a warning goes to standard error, apart from the command's own output, and
 * the caller owns the returned object.
 */
#include "tools/lumo/force_share.h"

#include <cstdio>

namespace lumo_cli {

const OptionSpec kForceShareOption = {"--force-share", false, "-U"};

std::unique_ptr<lumo::SharedReading> ShareIfAsked(const ParsedArguments& parsed,
                                                  const char* command, const std::string& shown) {
  if (!parsed.Has("--force-share")) return nullptr;
  std::fprintf(stderr,
               "lumo %s: warning: %s is read without claiming it (--force-share); if another "
               "program writes it, what is shown may be changing or inconsistent\n",
               command, shown.c_str());
  return std::make_unique<lumo::SharedReading>();
}

}  // namespace lumo_cli
