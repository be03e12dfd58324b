#include "tools/lumo/run_lumo_test_helper.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumo_cli_test {
namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Quote(const fs::path& path) { return Quote(path.string()); }

RunResult RunShell(const std::string& command, const fs::path& directory) {
  const fs::path out = directory / ".run.out";
  const fs::path err = directory / ".run.err";
  // A command's own "<" redirection comes later and wins over /dev/null.
  const std::string wrapped = "cd " + Quote(directory) + " && exec </dev/null && { " + command +
                              " ; } >" + Quote(out) + " 2>" + Quote(err);
  const int status = std::system(wrapped.c_str());
  RunResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Slurp(out);
  result.err = Slurp(err);
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  return result;
}

RunResult RunLumo(const std::string& arguments, const fs::path& directory) {
  return RunShell(Quote(std::string(LUMO_EXECUTABLE)) + " " + arguments, directory);
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y) return false;
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> bx(8 << 20);
  std::vector<char> by(8 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return true;
}

uint64_t AllocatedBytes(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

}  // namespace lumo_cli_test
