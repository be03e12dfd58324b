// The options and operands of one command.
#ifndef ZARNLUMO_TOOLS_LUMO_ARGUMENTS_H_
#define ZARNLUMO_TOOLS_LUMO_ARGUMENTS_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumo_cli {

struct OptionSpec {
  std::string name;       // "--size"
  bool takesValue;        // "--size 4G" or "--size=4G"
  std::string shortName;  // "-q", or empty
};

class ParsedArguments {
 public:
  bool Has(const std::string& name) const;
  // The value of an option that takes one, if it was given.
  std::optional<std::string> Value(const std::string& name) const;
  const std::vector<std::string>& Operands() const { return operands_; }

  // Throws UsageError unless there are between `names.size() - optional` and
  // `names.size()` operands; `names` are the operands' names for the message.
  void ExpectOperands(const std::vector<std::string>& names, size_t optional = 0) const;

 private:
  friend ParsedArguments ParseArguments(const std::vector<std::string>&,
                                        const std::vector<OptionSpec>&);
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> operands_;
};

// Options may stand anywhere among the operands; "--" ends them, and "-"
// alone is an operand (standard input or output). "--help" and "-h" are
// always known. Throws UsageError for an unknown or repeated option or a
// missing value.
ParsedArguments ParseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& declared);

// Prints `help` on standard output when --help was given; true then.
bool ShowHelpIfAsked(const ParsedArguments& parsed, const char* help);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_ARGUMENTS_H_
