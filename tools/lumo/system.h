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

// What tells one file from another whatever name reaches it: the device and
// inode, or the volume and file ID. Not `known` when it cannot be had.
struct FileIdentity {
  bool known = false;
  uint64_t volume = 0;
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const FileIdentity& other) const {
    return known && other.known && volume == other.volume && low == other.low && high == other.high;
  }
};
FileIdentity IdentityOf(const fs::path& path);

// Asks the system to start writing the file's changed data to its device
// now, without waiting, so that a later Sync has less to wait for; does
// nothing where the system has no such call or the file cannot be opened.
void StartWriteback(const fs::path& path);

// The bytes the file takes on its file system (less than its length where it
// is sparse); 0 when that cannot be had.
uint64_t AllocatedBytes(const fs::path& path);

// ---------------------------------------------------------------------------
// Raw images in and out through the system's own file calls: positioned
// writes, large reads, no stdio buffer between. Calls return false on
// failure; SystemErrorText() then describes it.
class SystemFile {
 public:
  SystemFile() = default;
  ~SystemFile();
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;

  bool OpenForReading(const fs::path& path);
  // Creates the file when missing but never empties it: SetLength(0) does,
  // once the caller knows what the file is.
  bool OpenForWriting(const fs::path& path);
  void UseStandardInput();
  void UseStandardOutput();
  // A regular file: its length is known, a write may land anywhere in it.
  bool IsRegular() const { return regular_; }
  FileIdentity Identity() const;

  // One read of up to `size` bytes; `*got` is 0 at the end of the input.
  bool Read(uint8_t* buffer, size_t size, size_t* got);
  // Waits up to `milliseconds` for input that is not a regular file to have
  // something to read (or to end); false when it has not yet.
  bool WaitForInput(int milliseconds);
  // Writes all `size` bytes at `offset` (a regular file) or where the last
  // write ended (anything else).
  bool WriteAt(uint64_t offset, const uint8_t* data, size_t size);
  bool Write(const uint8_t* data, size_t size);
  bool SetLength(uint64_t length);
  // Makes what was written durable.
  bool Sync();
  // Closes a file this object opened; the standard streams stay open.
  bool Close();

 private:
  intptr_t handle_ = -1;
  bool owned_ = false;
  bool regular_ = false;
};

// The system's description of the last failure of a SystemFile call.
std::string SystemErrorText();

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_SYSTEM_H_
