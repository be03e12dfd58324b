// Test-only: runs lumo (or any command) through the shell and collects its
// exit code and output, so tests see exactly what a user at a prompt sees.
#ifndef ZARNLUMO_TOOLS_LUMO_RUN_LUMO_TEST_HELPER_H_
#define ZARNLUMO_TOOLS_LUMO_RUN_LUMO_TEST_HELPER_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumo_cli_test {

namespace fs = std::filesystem;

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Single-quoted for the shell.
std::string Quote(const std::string& text);
std::string Quote(const fs::path& path);

// Runs `command` (shell syntax) in `directory`; stdin from /dev/null unless
// the command redirects it.
RunResult RunShell(const std::string& command, const fs::path& directory);
// Runs the built lumo with `arguments` (shell syntax).
RunResult RunLumo(const std::string& arguments, const fs::path& directory);

// True when the two files hold the same bytes; ranges that are holes in both
// are skipped, so large sparse images compare quickly.
bool SameContent(const fs::path& a, const fs::path& b);
// Bytes the file takes on disk (holes do not count).
uint64_t AllocatedBytes(const fs::path& path);

// What a message's first line is.
std::string FirstLine(const std::string& text);
// Whether `part` stands anywhere in `text`.
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// Every file under `root` with its bytes (a folder with none), to show that
// nothing changed.
std::map<std::string, std::vector<uint8_t>> Contents(const fs::path& root);

}  // namespace lumo_cli_test

#endif  // ZARNLUMO_TOOLS_LUMO_RUN_LUMO_TEST_HELPER_H_
