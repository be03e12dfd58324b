#include "tools/lumo/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

FileIdentity IdentityOf(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? IdentityOfStatus(st) : FileIdentity{};
}

void StartWriteback(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  close(fd);
}

uint64_t AllocatedBytes(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_blocks < 0) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// ---------------------------------------------------------------------------
// Raw images in and out.

namespace {

bool IsRegularDescriptor(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

SystemFile::~SystemFile() { Close(); }

bool SystemFile::OpenForReading(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  handle_ = fd;
  owned_ = true;
  regular_ = IsRegularDescriptor(fd);
  if (regular_) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool SystemFile::OpenForWriting(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  handle_ = fd;
  owned_ = true;
  regular_ = IsRegularDescriptor(fd);
  return true;
}

FileIdentity SystemFile::Identity() const {
  struct stat st;
  return fstat(static_cast<int>(handle_), &st) == 0 ? IdentityOfStatus(st) : FileIdentity{};
}

void SystemFile::UseStandardInput() {
  handle_ = STDIN_FILENO;
  regular_ = IsRegularDescriptor(STDIN_FILENO);
}

void SystemFile::UseStandardOutput() {
  handle_ = STDOUT_FILENO;
  regular_ = false;  // written in order, even when it is a file
}

bool SystemFile::Read(uint8_t* buffer, size_t size, size_t* got) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

bool SystemFile::WaitForInput(int milliseconds) {
  if (regular_) return true;
  struct pollfd wanted = {static_cast<int>(handle_), POLLIN, 0};
  const int ready = poll(&wanted, 1, milliseconds);
  // A stop request that lands here is seen by the caller before any read;
  // another error shows in the read.
  return ready > 0 || (ready < 0 && errno != EINTR);
}

namespace {

// Repeats `call(data, size)`, a pwrite or a write, until all of it is written.
template <typename Call>
bool WriteAll(const uint8_t* data, size_t size, Call call) {
  while (size != 0) {
    const ssize_t n = call(data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SystemFile::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  if (!regular_) return Write(data, size);
  const uint8_t* const first = data;
  return WriteAll(data, size, [&](const uint8_t* at, size_t left) {
    return pwrite(static_cast<int>(handle_), at, left, static_cast<off_t>(offset + (at - first)));
  });
}

bool SystemFile::Write(const uint8_t* data, size_t size) {
  return WriteAll(data, size, [&](const uint8_t* at, size_t left) {
    return write(static_cast<int>(handle_), at, left);
  });
}

bool SystemFile::SetLength(uint64_t length) {
  return ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) == 0;
}

bool SystemFile::Sync() { return fdatasync(static_cast<int>(handle_)) == 0; }

bool SystemFile::Close() {
  if (!owned_ || handle_ < 0) return true;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  owned_ = false;
  return close(fd) == 0;
}

std::string SystemErrorText() { return std::strerror(errno); }

}  // namespace lumo_cli
