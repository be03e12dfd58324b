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

// Ctrl-C, and on POSIX systems SIGTERM and SIGHUP (what timeout, systemd and
// kill send), as a request to stop: the first sets a flag that long commands
// check between steps, so they can end cleanly and say what they left; a
// second of the same kind ends the program at once. A read from a pipe that
// the request interrupts returns what it has.
void InstallInterruptHandler();
bool InterruptRequested();
// What asked to stop, for messages: "Ctrl-C", "SIGTERM", ...
std::string InterruptName();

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
// Opens `path` for writing in binary, creating it when missing but never
// emptying it; null with errno set when it cannot be opened.
std::FILE* OpenFileUnemptied(const fs::path& path);
// Empties the file open as `file`; false with errno set when it cannot.
bool EmptyFile(std::FILE* file);

// What tells one file from another whatever name reaches it: the device and
// inode, or the volume and file ID. Not `known` when it cannot be had.
struct FileIdentity {
  bool known = false;
  uint64_t volume = 0;
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const FileIdentity& other) const {
    return known && other.known && volume == other.volume && low == other.low &&
           high == other.high;
  }
};
FileIdentity IdentityOf(const fs::path& path);
FileIdentity IdentityOf(std::FILE* file);
// Moves `file` to byte `offset` from its start, beyond 2 GiB too; false with
// errno set when it cannot.
bool SeekFile(std::FILE* file, uint64_t offset);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_SYSTEM_H_
