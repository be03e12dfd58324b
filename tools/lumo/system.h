// What differs between the systems lumo runs on: the command line's text,
// the standard streams, Ctrl-C, and paths and files by name. The rest of lumo
// is written once against these; system_posix.cpp and system_windows.cpp
// hold the two sides, and the build compiles one of them.
#ifndef ZARNLUMO_TOOLS_LUMO_SYSTEM_H_
#define ZARNLUMO_TOOLS_LUMO_SYSTEM_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ZarnLumo.h"

namespace lumo_cli {

namespace fs = std::filesystem;
using LumoPath = std::basic_string<LumoPathChar>;

// The arguments after the program's name, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

bool IsTerminal(std::FILE* stream);
// Raw bytes through `stream`: Windows would otherwise translate line ends in
// a disk image.
void UseBinaryMode(std::FILE* stream);

// Ctrl-C as a request to stop: the first press sets a flag that long
// commands check between steps, so they can end cleanly and say what they
// left; a second press ends the program at once.
void InstallInterruptHandler();
bool InterruptRequested();

// Throws Failure for text that is not valid UTF-8, which the library could
// not be given.
fs::path PathFromUtf8(const std::string& utf8);
// Where paths are bytes, those bytes as they are.
std::string PathToUtf8(const fs::path& path);
// The path as the library takes it. Where paths are bytes, throws Failure
// for one that is not UTF-8.
LumoPath ToLumoPath(const fs::path& path);

// fopen by path, `mode` one of stdio's ("rb", "wb"); null with errno set when
// the file cannot be opened.
std::FILE* OpenFile(const fs::path& path, const char* mode);
// Moves `file` to byte `offset` from its start, beyond 2 GiB too; false with
// errno set when it cannot.
bool SeekFile(std::FILE* file, uint64_t offset);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_SYSTEM_H_
