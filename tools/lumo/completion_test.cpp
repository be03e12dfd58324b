// lumo's bash completion run by bash itself, as a user pressing Tab gets it:
// commands, each command's options and values, and file names with spaces
// and any characters offered whole.
#include <gtest/gtest.h>

#include <vector>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

class Completion : public ::testing::Test {
 protected:
  // What _lumo offers for the command line `words`, the last one being
  // completed; one reply a line, in bracket pairs to show blanks.
  std::string Complete(const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " " + Quote(word);
    const std::string script = "source " + Quote(std::string(LUMO_COMPLETION)) +
                               "; COMP_WORDS=(" + array + "); COMP_CWORD=" +
                               std::to_string(words.size() - 1) +
                               "; _lumo; for r in \"${COMPREPLY[@]}\"; do printf '[%s]' \"$r\"; done";
    const RunResult result = RunShell("bash --norc -c " + Quote(script), dir_.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  lumo_test::TempDir dir_;
};

TEST_F(Completion, CommandsOptionsValuesAndWholeFileNames) {
  for (const char* name : {"Диск 1 ☃.hdd", "two  spaces.raw", "plain.raw"}) {
    lumo_test::WriteFileBytes(dir_ / name, lumo_test::Bytes(1, 0));
  }
  struct Case {
    std::vector<std::string> words;
    const char* replies;
  } cases[] = {
      {{"lumo", "co"}, "[convert][compact]"},
      {{"lumo", "s"}, "[snapshot][serve]"},
      {{"lumo", "help", "se"}, "[serve]"},
      {{"lumo", "snapshot", ""}, "[create][list][delete]"},
      {{"lumo", "serve", "d.hdd", "--r"}, "[--read-only][--run]"},
      {{"lumo", "serve", "d.hdd", "-"}, "[--help][-h][--socket][--port][--read-only][-r][--run]"},
      {{"lumo", "create", "d.hdd", "--p"}, "[--plain][--progress]"},
      {{"lumo", "convert", "a", "b", "--s"}, "[--split][--snapshot]"},
      {{"lumo", "export", "d.hdd", "x", "-q"}, "[-q]"},
      {{"lumo", "info", "--output", "=", ""}, "[json][text]"},
      {{"lumo", "map", "--output", "=", "t"}, "[text]"},
      {{"lumo", "create", "d.hdd", "--size", ""}, ""},
      {{"lumo", "info", "Д"}, "[Диск 1 ☃.hdd]"},
      {{"lumo", "import", "d.hdd", "two"}, "[two  spaces.raw]"},
      {{"lumo", "serve", "d.hdd", "--socket", "pl"}, "[plain.raw]"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    EXPECT_EQ(Complete(c.words), c.replies) << line;
  }
}

}  // namespace
}  // namespace lumo_cli_test
