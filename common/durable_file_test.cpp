// The durable whole-file replacement under a failing call at each of its
// steps: what a reader finds afterwards, and what the result says.
#include "common/durable_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform_test_helper.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

// The two texts differ in content and length, so a cut or mixed file equals neither.
const std::string kOld = "old content\n";
const std::string kNew = "the new content, longer than the old\n";

std::string Text(const fs::path& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(DurableFile, EachFailingStepLeavesTheOldFileOrTheNewOneWhole) {
  struct Case {
    const char* step;
    unsigned calls;  // the fault plan: the nth call of these kinds fails
    int nth;
    bool holdTarget;  // another handle keeps the rename out
    lumo::Replaced result;
  };
  // The rows follow the order of the steps. The file's own flush is the first and the folder's the
  // second, so nth 2 reaches the folder. The rename is made to fail by an open handle instead of a
  // planned fault.
  const Case cases[] = {
      {"creating the temporary file", kFaultOpen, 1, false, lumo::Replaced::kNo},
      {"writing it", kFaultWrite, 1, false, lumo::Replaced::kNo},
      {"flushing it", kFaultFlush, 1, false, lumo::Replaced::kNo},
      {"renaming it over the target", 0, 0, true, lumo::Replaced::kNo},
      {"flushing the folder", kFaultFlush, 2, false, lumo::Replaced::kNotDurable},
      {"nothing", 0, 0, false, lumo::Replaced::kDurable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const fs::path target = dir / "file.txt";
    WriteFileText(target, kOld);
    const WString wide = dir.Wide("file.txt");
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (c.holdTarget) {
      // Shares reading only, not deletion, which is what keeps the target from being replaced.
      holder = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }
    // Set only after the target is written and held, so that the setup's own calls are not
    // counted.
    if (c.calls != 0) FailNthCall(c.calls, c.nth, ERROR_DISK_FULL);
    const lumo::Replaced result = lumo::ReplaceFileDurably(wide.c_str(), kNew);
    // Both results are taken before ClearFaults and CloseHandle, which might change them.
    const bool fired = FaultFired();
    const DWORD code = GetLastError();
    ClearFaults();
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);

    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    // Shows that the planned call was really reached.
    if (c.calls != 0) {
      EXPECT_TRUE(fired);
    }
    if (result != lumo::Replaced::kDurable) {
      EXPECT_NE(code, static_cast<DWORD>(ERROR_SUCCESS));
    }
    // With kNotDurable the rename has already happened, so the new text is expected there too.
    EXPECT_EQ(Text(target), result == lumo::Replaced::kNo ? kOld : kNew);
    EXPECT_FALSE(fs::exists(dir / "file.txt.new")) << "the temporary file is left behind";
  }
}

// The replacing rename needs no earlier file.
TEST(DurableFile, CreatesATargetThatDidNotExist) {
  TempDir dir;
  EXPECT_EQ(lumo::ReplaceFileDurably(dir.Wide("fresh.txt").c_str(), kNew),
            lumo::Replaced::kDurable);
  EXPECT_EQ(Text(dir / "fresh.txt"), kNew);
}

}  // namespace
}  // namespace lumo_test
