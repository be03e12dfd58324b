/*
 * Finds programs in PATH and runs them as children through fork and execv. RunChild then loops
 * until waitpid reports the end, and in each round passes on a stop request, empties the pipe and
 * now and then calls `meanwhile`. A pipe exists only when the output is kept, and a descriptor of
 * -1 stands for "no pipe" throughout.
 */
#include "tools/lumo/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

// A child ended by SIGTERM (15) gives 128 + 15 = 143, as shells report it.
int ExitCodeOfStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailure;
}

// Reads what the pipe holds now into `*kept`; false once it has ended.
bool Drain(int fd, std::string* kept) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      kept->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now with a writer still there; a read of 0 bytes, or another error,
    // counts as the end.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t begin = 0;
  // With `<=` a trailing colon still yields its last, empty entry, which stands for the current
  // folder: "/bin:" looks in "/bin" and then ".".
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(begin, end - begin);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

ChildResult RunChild(const std::vector<std::string>& argv, ChildOutput output,
                     const std::function<void()>& meanwhile) {
  // execv wants a null-terminated array of pointers. These point into `argv`, which must not be
  // empty and stays alive during the call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  // O_CLOEXEC closes both original ends in the child at execv; the copies dup2 makes stay open.
  if (output == ChildOutput::kKeep && pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw Failure("cannot run " + argv[0] + ": " + std::strerror(errno));
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    // close may change errno, so it is saved first.
    const int error = errno;
    if (pipeEnds[0] >= 0) {
      close(pipeEnds[0]);
      close(pipeEnds[1]);
    }
    throw Failure("cannot run " + argv[0] + ": " + std::strerror(error));
  }
  if (child == 0) {
    // Ended with lumo, even by kill -9; a lumo already gone ends it now.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(128 + SIGTERM);
    if (output == ChildOutput::kKeep) {
      dup2(pipeEnds[1], STDOUT_FILENO);
      dup2(pipeEnds[1], STDERR_FILENO);
    } else {
      dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and the buffered output
    // inherited from lumo, which would otherwise run or print twice.
    std::fprintf(stderr, "lumo: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  ChildResult result;
  if (pipeEnds[1] >= 0) {
    // While lumo held its own write end open, the pipe would never report its end.
    close(pipeEnds[1]);
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  }
  bool forwarded = false;
  int status = 0;
  // The child's end is looked for often, so that lumo goes on soon after
  // it; `meanwhile` runs at its own, slower pace.
  constexpr int kLookMs = 2;
  constexpr int kMeanwhileLooks = 10;
  int looks = 0;
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    if (InterruptRequested() && !forwarded) {
      // A Ctrl-C from the terminal reached the child too; a signal sent to
      // lumo alone did not.
      kill(child, SIGTERM);
      forwarded = true;
      result.interrupted = true;
    }
    if (pipeEnds[0] >= 0) {
      struct pollfd wanted = {pipeEnds[0], POLLIN, 0};
      // Doubles as the pause of this round, cut short when output arrives.
      poll(&wanted, 1, kLookMs);
      if (!Drain(pipeEnds[0], &result.output)) {
        close(pipeEnds[0]);
        pipeEnds[0] = -1;
      }
    } else {
      usleep(kLookMs * 1000);
    }
    // Every tenth look of about 2 ms makes the 20 ms promised in the header.
    if (meanwhile && ++looks % kMeanwhileLooks == 0) meanwhile();
  }
  // Output may still lie in the pipe after the child has ended. Blocking mode makes Drain read on
  // to the end.
  if (pipeEnds[0] >= 0) {
    fcntl(pipeEnds[0], F_SETFL, 0);
    Drain(pipeEnds[0], &result.output);
    close(pipeEnds[0]);
  }
  result.exitCode = ExitCodeOfStatus(status);
  // Catches a stop request that came after the last look in the loop.
  if (InterruptRequested()) result.interrupted = true;
  return result;
}

}  // namespace lumo_cli
