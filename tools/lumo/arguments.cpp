/*
 * Sorts a command's arguments into flags, values and operands in one pass from left to right.
 * ParseArguments does all the filling; the methods of ParsedArguments only read the result. The
 * number of operands is not checked while parsing, so a command calls ExpectOperands afterwards,
 * and mistakes found in either step surface as UsageError.
 */
#include "tools/lumo/arguments.h"

#include <cstdio>

#include "tools/lumo/command.h"

namespace lumo_cli {

bool ParsedArguments::Has(const std::string& name) const {
  return flags_.count(name) != 0 || values_.count(name) != 0;
}

std::optional<std::string> ParsedArguments::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ParsedArguments::ExpectOperands(const std::vector<std::string>& names, size_t optional) const {
  // `optional` must not exceed the number of names, as the subtraction is unsigned. With three
  // names and one optional, two are required, so a single operand reports names[1] as missing.
  const size_t required = names.size() - optional;
  if (operands_.size() < required) throw UsageError("missing " + names[operands_.size()]);
  if (operands_.size() > names.size()) {
    throw UsageError("unexpected argument \"" + operands_[names.size()] + "\"");
  }
}

ParsedArguments ParseArguments(const std::vector<std::string>& args,
                               const std::vector<OptionSpec>& declared) {
  std::vector<OptionSpec> known = declared;
  known.push_back({"--help", false, "-h"});

  ParsedArguments parsed;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      parsed.operands_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    const size_t equals = arg.find('=');
    // Only the long form splits, at its first '=': "--size=a=b" gives the value "a=b", while
    // "-q=1" is looked up whole. "--size=" gives an empty value, which still counts as given.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      inlineValue = arg.substr(equals + 1);
    }
    const OptionSpec* match = nullptr;
    for (const OptionSpec& candidate : known) {
      if (candidate.name == name || (!candidate.shortName.empty() && candidate.shortName == name)) {
        match = &candidate;
      }
    }
    if (match == nullptr) throw UsageError("unknown option " + name);
    // Results are kept under the declared name, not the one typed, so "-q" followed by "--quiet"
    // is caught as a repeat.
    if (parsed.Has(match->name)) throw UsageError(match->name + " given more than once");
    if (!match->takesValue) {
      if (inlineValue) throw UsageError(match->name + " takes no value");
      parsed.flags_.insert(match->name);
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw UsageError(match->name + " needs a value");
      // The following argument is taken whatever it looks like, even "--" or another option's
      // name; advancing `i` keeps it from being parsed again.
      inlineValue = args[++i];
    }
    parsed.values_[match->name] = *inlineValue;
  }
  return parsed;
}

bool ShowHelpIfAsked(const ParsedArguments& parsed, const char* help) {
  if (!parsed.Has("--help")) return false;
  std::fputs(help, stdout);
  return true;
}

}  // namespace lumo_cli
