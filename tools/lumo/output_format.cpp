/*
 * Maps the --output value to its enum by exact, case-sensitive match; without the option the
 * format is text.
 */
#include "tools/lumo/output_format.h"

#include "tools/lumo/command.h"

namespace lumo_cli {

OutputFormat ReadOutputFormat(const ParsedArguments& parsed) {
  const std::optional<std::string> value = parsed.Value("--output");
  if (!value || *value == "text") return OutputFormat::kText;
  if (*value == "json") return OutputFormat::kJson;
  throw UsageError("--output is \"text\" or \"json\", not \"" + *value + "\"");
}

}  // namespace lumo_cli
