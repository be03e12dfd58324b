// Paths the user names on the command line, made absolute, and the file that
// stands for a disk.
#ifndef ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_
#define ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_

#include <string>

#include "tools/lumo/system.h"

namespace lumo_cli {

// The absolute, normalised form of `path`, without a trailing separator and
// with the system's separator. Throws Failure for an empty path.
fs::path AbsolutePath(const fs::path& path);

// The file to hand the library for a disk the user named: a bundle folder
// stands for the inner file of the same name inside it; any file is taken as
// it is. Throws Failure for "-" (standard input is no disk), when nothing
// exists at `argument`, or when a folder holds neither a descriptor nor an
// inner file.
fs::path ResolveDiskPath(const std::string& argument);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_
