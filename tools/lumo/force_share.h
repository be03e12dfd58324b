// -U, --force-share: a look at a disk that another program holds for
// writing, claiming none of its files. What is read may be changing.
#ifndef ZARNLUMO_TOOLS_LUMO_FORCE_SHARE_H_
#define ZARNLUMO_TOOLS_LUMO_FORCE_SHARE_H_

#include <memory>
#include <string>

#include "manage/disk.h"
#include "tools/lumo/arguments.h"

namespace lumo_cli {

extern const OptionSpec kForceShareOption;

// The reading beside writers that the command asked for (null when it did
// not), with the warning on standard error. Keep it for the command's life.
std::unique_ptr<lumo::SharedReading> ShareIfAsked(const ParsedArguments& parsed,
                                                  const char* command, const std::string& shown);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_FORCE_SHARE_H_
