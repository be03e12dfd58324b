/*
 * Picks the stream for JSON through one shared pointer, which SendJsonToStandardError must set
 * before printing to have any effect, and builds the error object with JsonWriter.
 */
#include "tools/lumo/json_output.h"

#include <cstdio>

#include "manage/system_error_text.h"

namespace lumo_cli {
namespace {

std::FILE* g_jsonStream = nullptr;

std::FILE* JsonStream() { return g_jsonStream != nullptr ? g_jsonStream : stdout; }

}  // namespace

bool AsksForJson(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // What follows "--" is an operand, even if it looks like an option.
    if (args[i] == "--") break;
    if (args[i] == "--output=json") return true;
    if (args[i] == "--output" && i + 1 < args.size() && args[i + 1] == "json") return true;
  }
  return false;
}

void SendJsonToStandardError() { g_jsonStream = stderr; }

void PrintJson(const JsonWriter& json) { std::fputs(json.Text().c_str(), JsonStream()); }

void PrintJsonError(const std::string& line, int32_t code, const std::string& cause) {
  JsonWriter json;
  json.BeginObject().Key("error").BeginObject().Key("code");
  // A name wins over the number; 0 without a name becomes null.
  const std::string name = lumo::ErrorCodeName(code);
  if (!name.empty()) {
    json.String(name);
  } else if (code != 0) {
    json.Number(int64_t{code});
  } else {
    json.Null();
  }
  json.Key("message")
      .String(line.substr(0, line.find('\n')))
      .Key("cause")
      .String(cause.empty() ? lumo::ErrorCause(code) : cause)
      .EndObject()
      .EndObject();
  // Buffered text goes out first, as the JSON may go to standard error.
  std::fflush(stdout);
  PrintJson(json);
}

}  // namespace lumo_cli
