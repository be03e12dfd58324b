// Paths as the command line gives them (UTF-8) and as the library takes them
// (UTF-16 LumoPathChar, absolute, with the system's separator).
#ifndef ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_
#define ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_

#include <filesystem>
#include <string>

#include "ZarnLumo.h"

namespace lumo_cli {

namespace fs = std::filesystem;
using LumoPath = std::basic_string<LumoPathChar>;

fs::path PathFromUtf8(const std::string& utf8);
std::string PathToUtf8(const fs::path& path);
// The absolute, normalised form of `path`, without a trailing separator.
fs::path AbsolutePath(const fs::path& path);
LumoPath ToLumoPath(const fs::path& path);

// The file to hand the library for a disk the user named: a bundle folder
// stands for the inner file of the same name inside it; any file is taken as
// it is. Throws Failure when nothing exists at `argument`, or when a folder
// holds neither a descriptor nor an inner file.
fs::path ResolveDiskPath(const std::string& argument);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_PATH_TEXT_H_
