/*
 * Finds qemu-img, checks its version and runs it as a child process, reading its answers from
 * captured text. Find is the way to get a QemuImg, so a caller holds one only after the version
 * check passed. VirtualSize captures the child's output and throws on failure, while Run passes
 * output through and leaves the result to the caller. The parsing helpers work on plain strings
 * and need no qemu-img.
 */
#include "tools/lumo/qemu_img.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

// In the form QemuImgVersion returns, so the two compare as plain integers.
constexpr int kOldestVersion = 5000;  // 5.0

// QemuFormatList spells out the same names for messages; a format added here must be added there
// too.
const char* const kFormats[] = {"qcow2", "vmdk", "vdi", "vhdx", "vpc", "raw"};

// The last line qemu-img wrote, which holds its reason.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are gone by now; with them the text after the last newline would be empty.
  const size_t cut = text.find_last_of('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Digits from `at`; false when there are none.
bool ReadNumber(const std::string& text, size_t at, uint64_t* value) {
  if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
  uint64_t number = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tested before multiplying, which would wrap. After 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and is accepted, while a 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

}  // namespace

bool IsQemuFormat(const std::string& format) {
  for (const char* known : kFormats) {
    if (format == known) return true;
  }
  return false;
}

const char* QemuFormatList() { return "qcow2, vmdk, vdi, vhdx, vpc, raw"; }

int QemuImgVersion(const std::string& versionText) {
  const std::string marker = "version ";
  const size_t at = versionText.find(marker);
  if (at == std::string::npos) return 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  const size_t begin = at + marker.size();
  // The limits keep the result within an int and the minor number out of the thousands: "version
  // 8.2.1" gives 8002, and the part after the second dot is ignored.
  if (!ReadNumber(versionText, begin, &major) || major > 1000) return 0;
  const size_t dot = versionText.find('.', begin);
  if (dot == std::string::npos || !ReadNumber(versionText, dot + 1, &minor) || minor > 999) {
    return 0;
  }
  return static_cast<int>(major * 1000 + minor);
}

bool ParseVirtualSize(const std::string& json, uint64_t* bytes) {
  // A text search and not a JSON parser: the first occurrence of the key counts, and its value
  // must be a bare run of digits after the colon.
  const size_t key = json.find("\"virtual-size\"");
  if (key == std::string::npos) return false;
  size_t at = json.find(':', key);
  if (at == std::string::npos) return false;
  ++at;
  while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
  return ReadNumber(json, at, bytes);
}

QemuImg QemuImg::Find() {
#ifdef _WIN32
  throw Failure(std::string("converting to and from ") + QemuFormatList() +
                " runs qemu-img against lumo's NBD server, which needs Linux: run lumo "
                "convert there");
#endif
  const std::optional<fs::path> program = FindProgram("qemu-img");
  if (!program) {
    throw Failure(std::string("qemu-img is not installed (no qemu-img on PATH); converting to "
                              "and from ") +
                  QemuFormatList() + " needs it: apt-get install qemu-utils");
  }
  const ChildResult version = RunChild({program->string(), "--version"}, ChildOutput::kKeep);
  const int found = QemuImgVersion(version.output);
  // A version that could not be read is 0, below the oldest accepted, so it fails here as well.
  if (version.exitCode != 0 || found < kOldestVersion) {
    throw Failure(program->string() + " is too old or did not say its version (" +
                  LastLine(version.output) + "); these conversions need qemu-img 5.0 or newer");
  }
  return QemuImg(*program);
}

uint64_t QemuImg::VirtualSize(const fs::path& file, const std::string& format) const {
  const ChildResult info =
      RunChild({program_.string(), "info", "--output=json", "-f", format, file.string()},
               ChildOutput::kKeep);
  // Comes before the exit code check, so that a cancelled run is not reported as an unreadable
  // file.
  if (info.interrupted) throw Failure("cancelled by " + InterruptName() + "; nothing was created");
  uint64_t bytes = 0;
  if (info.exitCode != 0 || !ParseVirtualSize(info.output, &bytes)) {
    throw Failure("qemu-img cannot read " + PathToUtf8(file) + " as " + format + ": " +
                  LastLine(info.output));
  }
  return bytes;
}

ChildResult QemuImg::Run(const std::vector<std::string>& args,
                         const std::function<void()>& meanwhile) const {
  // The program itself goes first, as RunChild takes it in the other calls too.
  std::vector<std::string> argv = {program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, ChildOutput::kPassOn, meanwhile);
}

}  // namespace lumo_cli
