/*
 * Checks the formatting helpers by value and the Progress class by what it writes to a temporary
 * file. The output tests pass a zero hold-back to see lines at once, while one keeps the default
 * to show that quick work stays silent. Each reads the file back only after the Progress objects
 * are finished or stopped, so that an ended line and flushed text are part of what is compared.
 */
#include "tools/lumo/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace lumo_cli {
namespace {

// No elapsed time is below zero, so with this HeldBack is false from the first update.
constexpr Progress::Clock::duration kShowAtOnce = Progress::Clock::duration::zero();

std::string ReadBack(std::FILE* file) {
  // A stream open for both needs a reposition between writing and reading, and the text is wanted
  // from its start.
  std::rewind(file);
  std::string text;
  // An int keeps EOF distinct from every byte value.
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

TEST(ProgressFormat, DurationRateAndBar) {
  EXPECT_EQ(FormatDuration(0), "0:00");
  EXPECT_EQ(FormatDuration(7.4), "0:07");
  EXPECT_EQ(FormatDuration(754), "12:34");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
  EXPECT_EQ(FormatDuration(-1), "--:--");
  EXPECT_EQ(FormatDuration(1.0 / 0.0), "--:--");

  EXPECT_EQ(FormatRate(0), "-");
  EXPECT_EQ(FormatRate(512), "512 B/s");
  EXPECT_EQ(FormatRate(12.5 * 1048576), "12.5 MiB/s");
  EXPECT_EQ(FormatRate(3.0 * 1073741824), "3.0 GiB/s");

  // 42 * 10 / 100 rounds down to 4 filled cells of 10.
  EXPECT_EQ(FormatBarLine("export", 42, 12.5 * 1048576, 5, 10),
            "export [####......]  42%  12.5 MiB/s  0:05 left");
  EXPECT_EQ(FormatBarLine("create", 100, 0, -1, 4), "create [####] 100%  -  --:-- left");
  EXPECT_EQ(FormatBarLine("create", 0, 0, -1, 4), "create [....]   0%  -  --:-- left");
  EXPECT_EQ(FormatBarLine("create", 50, 1e12, 0, 4, false), "create [##..]  50%");
}

TEST(ProgressStyle, TerminalBarPlainOnlyWhenAskedNothingWhenQuiet) {
  struct Case {
    bool quiet, asked, terminal;
    ProgressStyle style;
  } cases[] = {
      {false, false, true, ProgressStyle::kBar},   {false, true, true, ProgressStyle::kBar},
      {false, true, false, ProgressStyle::kPlain}, {false, false, false, ProgressStyle::kNone},
      {true, true, true, ProgressStyle::kNone},    {true, true, false, ProgressStyle::kNone},
  };
  // A failing case prints its three flags as digits, such as 011 for asked on a terminal.
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseProgressStyle(c.quiet, c.asked, c.terminal), c.style)
        << c.quiet << c.asked << c.terminal;
  }
}

TEST(Progress, WorkWithinTheFirstSecondShowsNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  for (ProgressStyle style : {ProgressStyle::kPlain, ProgressStyle::kBar}) {
    // Takes the default hold-back, so the test relies on the loop body running in under a second.
    Progress progress("export", 1000, style, file);
    for (uint64_t done : {0, 500, 1000}) progress.Update(done);
    progress.Finish();
    Progress count("import", Progress::kUnknownTotal, style, file);
    count.Update(uint64_t{3} << 30);
    count.Finish();
  }
  EXPECT_EQ(ReadBack(file), "");
  std::fclose(file);
}

TEST(Progress, PlainStyleWritesEachTenthOnceThenCompletion) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress progress("import", 1000, ProgressStyle::kPlain, file, true, kShowAtOnce);
    // 5 and 99 lie below the first tenth and stay silent; 150 and 199 repeat tenth 10. 2000 is
    // clamped to the total, whose line was already written, so neither it nor Finish adds another.
    for (uint64_t done : {0, 5, 99, 100, 150, 199, 420, 420, 1000, 2000}) progress.Update(done);
    progress.Finish();
  }
  // A leap from 19% to 42% and on to the end still shows every tenth.
  std::string expected;
  for (int tenth = 10; tenth <= 100; tenth += 10) {
    expected += "import: " + std::to_string(tenth) + "%\n";
  }
  EXPECT_EQ(ReadBack(file), expected);
  std::fclose(file);
}

TEST(Progress, UnknownTotalCountsBytesWithTheRate) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress progress("import", Progress::kUnknownTotal, ProgressStyle::kPlain, file, true,
                      kShowAtOnce);
    // 1 MiB is below the first mark and silent; 1.5 GiB passes mark 1 and 2.5 GiB mark 2. Finish
    // is forced and repeats the last count, which makes the three lines counted below.
    for (uint64_t done : {uint64_t{1} << 20, uint64_t{3} << 29, uint64_t{5} << 29})
      progress.Update(done);
    progress.Finish();
  }
  const std::string text = ReadBack(file);
  // A line at each GiB passed, then the total.
  EXPECT_EQ(text.rfind("import: 1.50 GiB, ", 0), 0u) << text;
  EXPECT_NE(text.find("\nimport: 2.50 GiB, "), std::string::npos) << text;
  EXPECT_NE(text.find("/s\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  std::fclose(file);
}

TEST(Progress, StoppedEarlyClaimsNoCompletion) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress progress("create", 100, ProgressStyle::kPlain, file, true, kShowAtOnce);
    // 35% lies in tenth 30, so the one update writes the lines for 10, 20 and 30.
    progress.UpdatePercent(35);
    progress.Stop();
    progress.Finish();  // too late: the line was ended
  }
  EXPECT_EQ(ReadBack(file), "create: 10%\ncreate: 20%\ncreate: 30%\n");
  std::fclose(file);
}

TEST(Progress, BarEndsItsLineAndQuietWritesNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress bar("export", 1 << 20, ProgressStyle::kBar, file, true, kShowAtOnce);
    // The first drawing skips the redraw interval, and Finish forces the second, so both appear
    // however fast the test runs.
    bar.Update(1 << 19);
    bar.Finish();
    // Shares the file with the bar, so anything this object wrote would break the checks on the
    // last character and the single newline.
    Progress quiet("export", 1 << 20, ProgressStyle::kNone, file, true, kShowAtOnce);
    quiet.Update(1 << 19);
    quiet.Finish();
  }
  const std::string text = ReadBack(file);
  EXPECT_EQ(text.find("\rexport ["), 0u) << text;
  EXPECT_NE(text.find("100%"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only";
  std::fclose(file);
}

}  // namespace
}  // namespace lumo_cli
