// --output: text for a person (the default) or one JSON object for a script.
#ifndef ZARNLUMO_TOOLS_LUMO_OUTPUT_FORMAT_H_
#define ZARNLUMO_TOOLS_LUMO_OUTPUT_FORMAT_H_

#include "tools/lumo/arguments.h"

namespace lumo_cli {

enum class OutputFormat { kText, kJson };

// The format --output names; throws UsageError for any other value.
OutputFormat ReadOutputFormat(const ParsedArguments& parsed);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_OUTPUT_FORMAT_H_
