// The two ways a command ends early: a failure (exit code 1) and a usage
// error (exit code 2). Both carry the one-line message the user sees.
#ifndef ZARNLUMO_TOOLS_LUMO_FAILURE_H_
#define ZARNLUMO_TOOLS_LUMO_FAILURE_H_

#include <stdexcept>
#include <string>

namespace lumo_cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Something the user asked for could not be done.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The command line itself is wrong; the message says how.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_FAILURE_H_
