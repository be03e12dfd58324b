// A command of lumo: it takes the arguments after its name and returns an
// exit code, or ends early by throwing Failure (exit code 1) or UsageError
// (exit code 2), each carrying the one-line message the user sees.
#ifndef ZARNLUMO_TOOLS_LUMO_COMMAND_H_
#define ZARNLUMO_TOOLS_LUMO_COMMAND_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumo_cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Something the user asked for could not be done. `code` is the library's
// code for it where the library failed; `cause` names the kind of failure for
// scripts where no code tells it ("not-found" for a path that names nothing).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, int32_t code = 0, std::string cause = {})
      : std::runtime_error(message), code_(code), cause_(std::move(cause)) {}
  int32_t code() const { return code_; }
  const std::string& cause() const { return cause_; }

 private:
  int32_t code_;
  std::string cause_;
};

// The command line itself is wrong; the message says how.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

using Arguments = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  const char* help;  // the full text of "lumo NAME --help"
  int (*run)(const Arguments& args);
};

extern const Command kInfoCommand;
extern const Command kCreateCommand;
extern const Command kExportCommand;
extern const Command kImportCommand;
extern const Command kDumpCommand;
extern const Command kCheckCommand;
extern const Command kMapCommand;
extern const Command kServeCommand;
extern const Command kSnapshotCommand;
extern const Command kConvertCommand;
extern const Command kCompactCommand;
extern const Command kResizeCommand;
extern const Command kCompareCommand;

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_COMMAND_H_
