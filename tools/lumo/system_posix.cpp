#include "tools/lumo/system.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void UseBinaryMode(std::FILE*) {}

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The handler runs once; the next Ctrl-C takes the default action. Calls
  // it interrupts resume, so a read or write in progress completes and the
  // flag is seen between two steps.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }

fs::path PathFromUtf8(const std::string& utf8) {
  Utf8ToUtf16(utf8);  // only to refuse what the library could not be given
  return fs::path(utf8);
}

std::string PathToUtf8(const fs::path& path) { return path.native(); }

LumoPath ToLumoPath(const fs::path& path) {
  const std::u16string wide = Utf8ToUtf16(path.native());
  return LumoPath(wide.begin(), wide.end());
}

std::FILE* OpenFile(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace lumo_cli
