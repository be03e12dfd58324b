/*
 * Runs shell commands for tests and looks at the files they leave behind. A run of lumo is a shell
 * command like the others: both output streams go to files in the working directory, which are
 * read back and then removed. Those files have fixed names, so two runs in one directory must not
 * overlap. The file helpers work on paths directly, without the shell.
 */
#include "tools/lumo/run_lumo_test_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace lumo_cli_test {
namespace {

// A file that cannot be opened gives an empty string, which is what a run shows when its cd failed
// and no output was made.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens them
  // again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Quote(const fs::path& path) { return Quote(path.string()); }

// `directory` must be absolute, since the output paths are opened after the cd. `command` must not
// end in a newline or &, because the " ; }" put after it would then be a syntax error.
RunResult RunShell(const std::string& command, const fs::path& directory) {
  const fs::path out = directory / ".run.out";
  const fs::path err = directory / ".run.err";
  // A command's own "<" redirection comes later and wins over /dev/null.
  const std::string wrapped = "cd " + Quote(directory) + " && exec </dev/null && { " + command +
                              " ; } >" + Quote(out) + " 2>" + Quote(err);
  const int status = std::system(wrapped.c_str());
  RunResult result;
  // A shell killed by a signal is given the number shells use for a killed child: signal 9 becomes
  // 137.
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
  std::error_code error;
  const uint64_t size = fs::file_size(a, error);
  if (error || fs::file_size(b, error) != size || error) return false;
  const int fa = open(a.c_str(), O_RDONLY);
  const int fb = open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(8 << 20);
  std::vector<char> bb(8 << 20);
  // A range that is a hole in both files is zeros in both: skip it, so that
  // large sparse images compare quickly.
  const auto nextData = [size](int fd, uint64_t at) {
    // From inside data this returns `at` itself; with no data left lseek fails, and the rest
    // counts as a hole.
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    return data < 0 ? size : static_cast<uint64_t>(data);
  };
  for (uint64_t at = 0; same && at < size;) {
    const uint64_t dataA = nextData(fa, at);
    const uint64_t dataB = nextData(fb, at);
    if (dataA > at && dataB > at) {
      // Go to the nearer start of data: with data at 8 MiB in one file and 12 MiB in the other,
      // comparing resumes at 8 MiB.
      at = std::min(dataA, dataB);
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ba.size(), size - at));
    same = pread(fa, ba.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
           pread(fb, bb.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
           std::memcmp(ba.data(), bb.data(), n) == 0;
    at += n;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

uint64_t AllocatedBytes(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  // st_blocks counts units of 512 bytes, whatever the file system's block size.
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::map<std::string, std::vector<uint8_t>> Contents(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The entry is made before the type is looked at, so folders appear in the map as well, with
    // no bytes.
    std::vector<uint8_t>& bytes = files[fs::relative(entry.path(), root).string()];
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace lumo_cli_test
