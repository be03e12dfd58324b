// Where lumo's JSON goes and what it says of a failure: with --output=json
// every command ends with one JSON document on standard output, its summary
// or an error object
//   {"error": {"code": ..., "message": ..., "cause": ...}}
// (code: the library's code name, the system's number, or null; message: the
// first line lumo prints in text; cause: a short stable name).
#ifndef ZARNLUMO_TOOLS_LUMO_JSON_OUTPUT_H_
#define ZARNLUMO_TOOLS_LUMO_JSON_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lumo/json_writer.h"

namespace lumo_cli {

// Whether the command line asks for JSON: "--output=json" or "--output json"
// among the options. Read before the arguments are parsed, so that a command
// line that does not parse is answered in JSON too.
bool AsksForJson(const std::vector<std::string>& args);

// A command whose data goes to standard output (an export to "-") sends its
// JSON to standard error instead.
void SendJsonToStandardError();

void PrintJson(const JsonWriter& json);

// The error object for a failure whose text lumo prints as `line`; `code` is
// the library's (0 for none), `cause` empty to take the one `code` tells.
void PrintJsonError(const std::string& line, int32_t code, const std::string& cause);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_JSON_OUTPUT_H_
