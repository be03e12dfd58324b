#include "tools/lumo/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;  // the signal that asked first

void OnInterrupt(int signal) {
  if (g_interrupted == 0) g_interrupted = signal;
}

FileIdentity IdentityOfStatus(const struct stat& st) {
  FileIdentity identity;
  identity.known = true;
  identity.volume = static_cast<uint64_t>(st.st_dev);
  identity.low = static_cast<uint64_t>(st.st_ino);
  return identity;
}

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
  // The handler runs once per signal; the next takes the default action.
  // Without SA_RESTART a read waiting on a pipe returns, so a producer that
  // never ends cannot hold the command past the request; reads and writes of
  // regular files are not interrupted.
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }

std::string InterruptName() {
  switch (g_interrupted) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "Ctrl-C";
  }
}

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

std::FILE* OpenFileUnemptied(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // fdopen's "w" neither creates nor empties.
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

bool EmptyFile(std::FILE* file) { return ftruncate(fileno(file), 0) == 0; }

FileIdentity IdentityOf(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? IdentityOfStatus(st) : FileIdentity{};
}

FileIdentity IdentityOf(std::FILE* file) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 ? IdentityOfStatus(st) : FileIdentity{};
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace lumo_cli
