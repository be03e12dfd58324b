// lumo's bash completion run by bash itself, as a user pressing Tab gets it:
// commands, each command's options and values, and file names with spaces
// and any characters offered whole; and every command and option that
// "lumo COMMAND --help" names, completed and in the man page.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

// Fixture that runs the completion script in a real bash started in a temporary folder, so the
// files a test writes to dir_ are the ones file name completion can see.
class Completion : public ::testing::Test {
 protected:
  // What _lumo offers for the command line `words`, the last one being
  // completed; one reply a line, in bracket pairs to show blanks.
  std::string Complete(const std::vector<std::string>& words) {
    // Words are quoted one by one so that blanks stay inside a word and an empty last word, a Tab
    // after a space, is still an array element.
    std::string array;
    for (const std::string& word : words) array += " " + Quote(word);
    // Bash would set COMP_WORDS and COMP_CWORD itself on a Tab; here they are set by hand before
    // _lumo runs. The index is that of the last word, so `words` must not be empty: {"lumo", "co"}
    // gives COMP_CWORD=1.
    const std::string script =
        "source " + Quote(std::string(LUMO_COMPLETION)) + "; COMP_WORDS=(" + array +
        "); COMP_CWORD=" + std::to_string(words.size() - 1) +
        "; _lumo; for r in \"${COMPREPLY[@]}\"; do printf '[%s]' \"$r\"; done";
    const RunResult result = RunShell("bash --norc -c " + Quote(script), dir_.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The loop that prints the replies ends the script, so its exit code can hide an error inside
    // _lumo; text on standard error shows one.
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  lumo_test::TempDir dir_;
};

TEST_F(Completion, CommandsOptionsValuesAndWholeFileNames) {
  for (const char* name : {"Диск 1 ☃.hdd", "two  spaces.raw", "plain.raw"}) {
    lumo_test::WriteFileBytes(dir_ / name, lumo_test::Bytes(1, 0));
  }
  // "=" stands as a word of its own because bash breaks words there: "--discard=" before Tab
  // arrives as "--discard", "=" and an empty word.
  struct Case {
    std::vector<std::string> words;
    const char* replies;
  } cases[] = {
      {{"lumo", "co"}, "[convert][compact][compare]"},
      {{"lumo", "s"}, "[snapshot][serve]"},
      {{"lumo", "help", "se"}, "[serve]"},
      {{"lumo", "snapshot", ""}, "[create][list][delete][revert]"},
      {{"lumo", "serve", "d.hdd", "--r"}, "[--read-only][--raw][--run]"},
      {{"lumo", "serve", "d.hdd", "-"},
       "[--help][-h][--socket][--port][--read-only][-r][--raw][--run][--discard=unmap][--discard="
       "ignore][--output=json][--output=text]"},
      {{"lumo", "serve", "d.hdd", "--discard", "=", ""}, "[unmap][ignore]"},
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

// The options a help text names: "--size", "-q", "--output" of "--output=json".
// Scanned by hand: std::regex trips gcc's maybe-uninitialized warning in the
// sanitizer build.
std::set<std::string> OptionsIn(const std::string& help) {
  // Tests one character, answering false past the end. The cast matters: the cctype functions are
  // undefined for negative char values, which UTF-8 bytes can be.
  const auto is = [&help](size_t at, int (*test)(int)) {
    return at < help.size() && test(static_cast<unsigned char>(help[at])) != 0;
  };
  std::set<std::string> options;
  for (size_t i = 0; i < help.size(); ++i) {
    if (help[i] != '-') continue;
    // A dash inside a word, as in "read-only", starts no option; one at the start of the text or
    // after a blank, bracket or comma does.
    if (i > 0 && std::string(" \t\n\r[(,").find(help[i - 1]) == std::string::npos) continue;
    size_t end = i + 1;
    if (end < help.size() && help[end] == '-') {
      ++end;
      while (is(end, std::islower) || (end < help.size() && help[end] == '-')) ++end;
      // A bare "--" is not an option.
      if (end == i + 2) continue;
    } else {
      if (!is(end, std::isalpha)) continue;
      ++end;
    }
    // Drops a candidate that runs on into a longer word: "-rf" is not "-r". "--output=json" stops
    // at "=" and is kept as "--output".
    if (is(end, std::isalnum) || (end < help.size() && help[end] == '_')) continue;
    options.insert(help.substr(i, end - i));
    // The loop's own increment then lands on the first character after the option.
    i = end - 1;
  }
  return options;
}

TEST_F(Completion, EveryCommandAndOptionOfTheHelpIsCompletedAndInTheManPage) {
  std::ifstream file(fs::path(LUMO_COMPLETION).parent_path() / "lumo.1");
  std::stringstream read;
  read << file.rdbuf();
  std::string man = read.str();
  // Man page source writes a literal dash as a backslash and a dash; unescaped, options can be
  // searched for as typed.
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.replace(at, 2, "-");

  const RunResult overview = RunLumo("--help", dir_.path());
  std::vector<std::string> commands;
  std::istringstream lines(overview.out.substr(overview.out.find("commands:\n")));
  for (std::string line; std::getline(lines, line);) {
    // The name runs from column 2 to the next space: in "  convert  copy" that space is at 9, so 7
    // characters are taken.
    if (line.rfind("  ", 0) == 0) commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Stops here if the list was misread, since the loop below would pass on an empty one. A new
  // command needs this number raised.
  ASSERT_EQ(commands.size(), 13u) << overview.out;
  for (const std::string& command : commands) {
    EXPECT_NE(Complete({"lumo", command.substr(0, 3)}).find("[" + command + "]"), std::string::npos)
        << command;
    EXPECT_NE(man.find(".BI \"" + command + " "), std::string::npos) << command << " not in lumo.1";
    // snapshot's options follow its action.
    const std::vector<std::string> words =
        command == "snapshot" ? std::vector<std::string>{"lumo", command, "list", "-"}
                              : std::vector<std::string>{"lumo", command, "x", "-"};
    const std::string offered = Complete(words);
    for (const std::string& option : OptionsIn(RunLumo(command + " --help", dir_.path()).out)) {
      // An option with fixed values may be offered only together with them, as
      // "[--discard=unmap]", so the name followed by "=" counts too.
      const bool completed = offered.find("[" + option + "]") != std::string::npos ||
                             offered.find("[" + option + "=") != std::string::npos;
      EXPECT_TRUE(completed) << "lumo " << command << " " << option
                             << " is not completed: " << offered;
      EXPECT_NE(man.find(option), std::string::npos) << option << " not in lumo.1";
    }
  }
}

}  // namespace
}  // namespace lumo_cli_test
