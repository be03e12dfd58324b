#include "tools/lumo/nbd_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

constexpr char kPluginName[] = "nbdkit-lumo-plugin.so";

fs::path FindNbdkit() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(begin, end - begin);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "nbdkit";
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  throw Failure("nbdkit is not installed (no nbdkit on PATH); serving needs it: "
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
                candidates[1].parent_path().lexically_normal().string());
}

// A folder only this process uses, removed with what it holds.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                          "/lumo-serve-XXXXXX";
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

struct Launch {
  std::vector<std::string> argv;
  std::string uri;     // what a client connects to
  fs::path pidFile;    // appears once the server accepts connections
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
  if (request.run) launch.argv.insert(launch.argv.end(), {"--run", *request.run});
  return launch;
}

// The signals lumo waits for; blocked, and taken through sigtimedwait.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
    if (errno != EINTR) throw Failure(std::string("waiting for the server: ") + std::strerror(errno));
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
  const sigset_t set = WaitedSignals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  const pid_t child = Start(launch, previous);
  bool announced = false;
  int status = 0;
  for (;;) {
    const int signal = NextSignal(set, announced || request.run ? 1000 : 50);
    if (signal == SIGINT || signal == SIGTERM) {
      status = Stop(child);
      // Stopped as asked: with --run, the command was cut short.
      if (request.run) return ExitCodeOf(status);
      if (!announced) throw Failure("interrupted before the server was ready");
      std::fprintf(stderr, "lumo serve: stopped; the disk is closed\n");
      return kExitSuccess;
    }
    if (Ended(child, &status)) break;
    if (!request.run && !announced && Ready(launch)) {
      std::printf("%s\n", launch.uri.c_str());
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

}  // namespace lumo_cli
