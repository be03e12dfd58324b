#include "tools/lumo/nbd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/lumo/child_process.h"
#include "tools/lumo/command.h"
#include "tools/lumo/json_output.h"

namespace lumo_cli {
namespace {

constexpr char kPluginName[] = "nbdkit-lumo-plugin.so";

fs::path FindNbdkit() {
  if (std::optional<fs::path> found = FindProgram("nbdkit")) return *found;
  throw Failure(
      "nbdkit is not installed (no nbdkit on PATH); serving needs it: "
      "apt-get install nbdkit");
}

// Beside lumo's installation (<prefix>/bin/lumo and
// <prefix>/lib/nbdkit/plugins), or in the build tree (tools/lumo/lumo and
// tools/nbdkit).
fs::path FindPlugin() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure("cannot tell where lumo is installed: " + error.message());
  const fs::path dir = program.parent_path();
  const fs::path candidates[] = {dir / ".." / "lib" / "nbdkit" / "plugins" / kPluginName,
                                 dir / ".." / "nbdkit" / kPluginName};
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal();
  }
  throw Failure(std::string(kPluginName) + " is in neither " +
                candidates[0].parent_path().lexically_normal().string() + " nor " +
                candidates[1].parent_path().lexically_normal().string() +
                "; build it with \"cmake --build BUILD --target nbdkit-lumo-plugin\" (it needs "
                "nbdkit's header: apt-get install nbdkit-plugin-dev), or install lumo");
}

// A folder only this process uses, removed with what it holds.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/lumo-serve-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw Failure("cannot make a private folder in " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Listener { kNone, kListening, kUnknown };

// Whether a server listens on the unix socket at `path`: a refused connect
// proves that none does, since the kernel refuses only where nobody listens.
Listener ProbeSocket(const fs::path& path, int* probeError) {
  *probeError = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    *probeError = ENAMETOOLONG;
    return Listener::kUnknown;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *probeError = errno;
    return Listener::kUnknown;
  }
  const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  close(fd);
  if (connected == 0) return Listener::kListening;
  if (error == ECONNREFUSED) return Listener::kNone;
  *probeError = error;
  return Listener::kUnknown;
}

// Makes the path given as --socket free for the server: a socket nobody
// listens on any more (a server that was killed) is replaced; a folder,
// another kind of file or a live socket is refused with the way out.
void FreeSocketPath(const fs::path& path) {
  const std::string shown = path.string();
  constexpr size_t kLongest = sizeof(sockaddr_un{}.sun_path) - 1;
  if (shown.size() > kLongest) {
    throw Failure("the socket path " + shown + " is too long for a unix socket (at most " +
                  std::to_string(kLongest) + " bytes); give a shorter --socket");
  }
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    std::error_code error;
    if (!fs::is_directory(path.parent_path(), error)) {
      throw Failure("the folder " + path.parent_path().string() +
                    " does not exist; --socket names "
                    "a socket file to make in an existing folder");
    }
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    throw Failure(shown + " is a folder; --socket names the socket file to make, such as " +
                  (path / "nbd.sock").string());
  }
  if (!S_ISSOCK(status.st_mode)) {
    throw Failure(shown + " exists and is not a socket; remove it, or give another --socket");
  }
  int probeError = 0;
  switch (ProbeSocket(path, &probeError)) {
    case Listener::kListening:
      throw Failure("a server is listening on " + shown +
                    " already; stop it, or give another --socket");
    case Listener::kUnknown:
      throw Failure("cannot tell whether a server listens on " + shown + ": " +
                    std::strerror(probeError) + "; remove it, or give another --socket");
    case Listener::kNone:
      break;
  }
  if (unlink(path.c_str()) != 0) {
    throw Failure("cannot replace the stale socket " + shown + ": " + std::strerror(errno));
  }
  std::fprintf(stderr, "lumo serve: replaced the stale socket %s (no server listened on it)\n",
               shown.c_str());
}

// The socket the server made at a path the user gave, removed when lumo is
// done with it: the server leaves it behind. Only the socket the server made
// goes, and only once nobody listens on it.
class OwnSocket {
 public:
  explicit OwnSocket(std::optional<fs::path> path) : path_(std::move(path)) {}
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;
  ~OwnSocket() { Remove(); }

  // Remembers which file the server made, once it is there.
  void Note() {
    struct stat status;
    if (!path_ || noted_) return;
    if (lstat(path_->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return;
    noted_ = true;
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  bool Noted() const { return !path_ || noted_; }

  void Remove() {
    struct stat status;
    if (!path_ || lstat(path_->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return;
    // Not noted: the server ended before it was seen; the path was free
    // when it started, so a dead socket there is its own.
    if (noted_ && (status.st_dev != device_ || status.st_ino != inode_)) return;
    int probeError = 0;
    if (ProbeSocket(*path_, &probeError) != Listener::kNone) return;
    unlink(path_->c_str());
  }

 private:
  std::optional<fs::path> path_;
  bool noted_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

struct Launch {
  std::vector<std::string> argv;
  std::string uri;    // what a client connects to
  fs::path pidFile;   // appears once the server accepts connections
  fs::path errorLog;  // where the server's messages go; empty: lumo's standard error
};

Launch PlanLaunch(const ServeRequest& request, const fs::path& folder) {
  Launch launch;
  // Gone with lumo, however lumo ends.
  launch.argv = {FindNbdkit().string(), "--exit-with-parent"};
  if (request.port) {
    // The loopback address only: a disk is not offered to the network.
    launch.argv.insert(launch.argv.end(),
                       {"--ipaddr", "127.0.0.1", "--port", std::to_string(*request.port)});
    launch.uri = "nbd://127.0.0.1:" + std::to_string(*request.port) + "/";
  } else if (request.socket) {
    launch.argv.insert(launch.argv.end(), {"--unix", request.socket->string()});
    launch.uri = "nbd+unix:///?socket=" + request.socket->string();
  } else if (request.run) {
    launch.argv.insert(launch.argv.end(), {"--unix", "-"});
  } else {
    const fs::path socket = folder / "nbd.sock";
    launch.argv.insert(launch.argv.end(), {"--unix", socket.string()});
    launch.uri = "nbd+unix:///?socket=" + socket.string();
  }
  if (request.readOnly) launch.argv.push_back("--readonly");
  if (!request.run) {
    launch.pidFile = folder / "nbdkit.pid";
    launch.argv.insert(launch.argv.end(), {"--pidfile", launch.pidFile.string()});
  }
  launch.argv.push_back(FindPlugin().string());
  launch.argv.push_back("disk=" + request.disk.string());
  // The plugin then opens the disk for reading alone, so that other readers
  // can share it.
  if (request.readOnly) launch.argv.push_back("readonly=true");
  if (!request.unmap) launch.argv.push_back("discard=ignore");
  for (const fs::path& image : request.ownImages)
    launch.argv.push_back("own-image=" + image.string());
  if (request.run) launch.argv.insert(launch.argv.end(), {"--run", *request.run});
  return launch;
}

// The signals lumo waits for; blocked, and taken through sigtimedwait.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  return set;
}

pid_t Start(const Launch& launch, const sigset_t& previousMask) {
  std::vector<char*> argv;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) throw Failure(std::string("cannot start nbdkit: ") + std::strerror(errno));
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    if (!launch.errorLog.empty()) {
      const int log = open(launch.errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) dup2(log, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    std::fprintf(stderr, "lumo serve: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return child;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailure;
}

// The next of the waited signals, or 0 after `milliseconds` without one.
int NextSignal(const sigset_t& set, long milliseconds) {
  timespec timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  for (;;) {
    const int signal = sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) return signal;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR)
      throw Failure(std::string("waiting for the server: ") + std::strerror(errno));
  }
}

// The child's status once it has ended; false while it runs.
bool Ended(pid_t child, int* status) { return waitpid(child, status, WNOHANG) == child; }

// Asks the server to stop (it closes the disk) and waits for it.
int Stop(pid_t child) {
  kill(child, SIGTERM);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool Ready(const Launch& launch) {
  std::error_code error;
  return fs::exists(launch.pidFile, error) && fs::file_size(launch.pidFile, error) > 0;
}

}  // namespace

int ServeOverNbd(const ServeRequest& request) {
  PrivateFolder folder;
  const Launch launch = PlanLaunch(request, folder.path());
  if (request.socket) FreeSocketPath(*request.socket);
  OwnSocket socket(request.socket);
  const sigset_t set = WaitedSignals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  const pid_t child = Start(launch, previous);
  bool announced = false;
  int status = 0;
  for (;;) {
    const bool waiting = request.run ? !socket.Noted() : !announced;
    const int signal = NextSignal(set, waiting ? 50 : 1000);
    socket.Note();
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
      status = Stop(child);
      socket.Remove();
      // Stopped as asked: with --run, the command was cut short.
      if (request.run) return ExitCodeOf(status);
      if (!announced) throw Failure("interrupted before the server was ready");
      std::fprintf(stderr, "lumo serve: stopped; the disk is closed\n");
      return kExitSuccess;
    }
    if (Ended(child, &status)) {
      socket.Remove();
      break;
    }
    if (!request.run && !announced && Ready(launch)) {
      if (request.json) {
        JsonWriter json;
        json.BeginObject().Key("uri").String(launch.uri).EndObject();
        PrintJson(json);
      } else {
        std::printf("%s\n", launch.uri.c_str());
      }
      std::fflush(stdout);
      announced = true;
    }
  }
  if (request.run) return ExitCodeOf(status);
  throw Failure(announced ? "the server stopped by itself (nbdkit exit code " +
                                std::to_string(ExitCodeOf(status)) + ")"
                          : "the server did not start (nbdkit exit code " +
                                std::to_string(ExitCodeOf(status)) + ")");
}

struct BridgeServer::Running {
  PrivateFolder folder;
  Launch launch;
  pid_t child = -1;
};

BridgeServer::BridgeServer(const ServeRequest& request) : running_(new Running) {
  ServeRequest bridge = request;
  bridge.run.reset();
  bridge.port.reset();
  bridge.socket = running_->folder.path() / "nbd.sock";
  running_->launch = PlanLaunch(bridge, running_->folder.path());
  // Kept, so that a server that does not start is told in the message.
  const fs::path log = running_->folder.path() / "nbdkit.log";
  running_->launch.errorLog = log;
  sigset_t none;
  sigemptyset(&none);
  running_->child = Start(running_->launch, none);
  int status = 0;
  for (;;) {
    if (Ready(running_->launch)) return;
    if (Ended(running_->child, &status)) {
      running_->child = -1;
      std::string said;
      if (FILE* file = std::fopen(log.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file) != nullptr) said += line;
        std::fclose(file);
      }
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      throw Failure("the NBD server did not start (nbdkit exit code " +
                    std::to_string(ExitCodeOf(status)) + ")" + (said.empty() ? "" : ": " + said));
    }
    if (InterruptRequested()) {
      lumo_cli::Stop(running_->child);
      running_->child = -1;
      throw Failure("cancelled by " + InterruptName() + " before the NBD server was ready");
    }
    usleep(2000);
  }
}

BridgeServer::~BridgeServer() {
  std::string ignored;
  Stop(&ignored);
}

const std::string& BridgeServer::Uri() const { return running_->launch.uri; }

bool BridgeServer::Stop(std::string* problem) {
  if (running_->child < 0) return true;
  const int status = lumo_cli::Stop(running_->child);
  running_->child = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *problem = "the NBD server did not close the disk cleanly (nbdkit exit code " +
             std::to_string(ExitCodeOf(status)) + ")";
  return false;
}

}  // namespace lumo_cli
