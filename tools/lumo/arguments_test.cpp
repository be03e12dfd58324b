/*
 * Checks the parser by its results and by the exact text of its errors. The first test covers
 * accepted command lines, the second refused ones, and the third the operand count, which is
 * checked only after parsing.
 */
#include "tools/lumo/arguments.h"

#include <gtest/gtest.h>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

const std::vector<OptionSpec> kSpecs = {
    {"--size", true, ""}, {"--plain", false, ""}, {"--quiet", false, "-q"}};

TEST(ParseArguments, OptionsMayStandAnywhereAmongOperands) {
  // "-q" has to be found under "--quiet", and "--odd" is an operand because it follows "--", which
  // itself is dropped.
  const ParsedArguments parsed =
      ParseArguments({"--size", "4G", "disk.hdd", "-q", "--plain", "-", "--", "--odd"}, kSpecs);
  EXPECT_EQ(parsed.Value("--size"), std::optional<std::string>("4G"));
  EXPECT_TRUE(parsed.Has("--plain"));
  EXPECT_TRUE(parsed.Has("--quiet"));
  EXPECT_FALSE(parsed.Has("--help"));
  EXPECT_EQ(parsed.Operands(), (std::vector<std::string>{"disk.hdd", "-", "--odd"}));

  const ParsedArguments inlined = ParseArguments({"--size=1M", "x"}, kSpecs);
  EXPECT_EQ(inlined.Value("--size"), std::optional<std::string>("1M"));
  EXPECT_TRUE(ParseArguments({"-h"}, kSpecs).Has("--help"));
}

TEST(ParseArguments, RefusesWhatItCannotUnderstand) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--sise", "4G"}, "unknown option --sise"},
      {{"-x"}, "unknown option -x"},
      {{"--size"}, "--size needs a value"},
      {{"--size", "1", "--size", "2"}, "--size given more than once"},
      {{"-q", "--quiet"}, "--quiet given more than once"},
      {{"--plain=yes"}, "--plain takes no value"},
  };
  for (const Case& c : cases) {
    try {
      ParseArguments(c.args, kSpecs);
      // Reached only when nothing was thrown; it records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const UsageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ParsedArguments, ExpectOperandsNamesTheMissingOrExtraOne) {
  const auto message = [](std::vector<std::string> args, size_t optional) {
    try {
      // With no options declared, these arguments all become operands, and their number together
      // with `optional` decides the outcome.
      ParseArguments(args, {}).ExpectOperands({"PATH", "SECTOR", "COUNT"}, optional);
      return std::string("accepted");
    } catch (const UsageError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(message({}, 1), "missing PATH");
  EXPECT_EQ(message({"d"}, 1), "missing SECTOR");
  EXPECT_EQ(message({"d", "0"}, 1), "accepted");
  EXPECT_EQ(message({"d", "0"}, 0), "missing COUNT");
  EXPECT_EQ(message({"d", "0", "1"}, 1), "accepted");
  // Four operands against three names: the one quoted is at index 3, the first past the names.
  EXPECT_EQ(message({"d", "0", "1", "2"}, 1), "unexpected argument \"2\"");
}

}  // namespace
}  // namespace lumo_cli
