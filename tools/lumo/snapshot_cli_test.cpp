// Snapshots, conversion and compaction as a user meets them at a prompt:
// the built lumo on real files, its messages and exit codes, and each
// result checked against `lumo export`.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/guid.h"
#include "tests/fixture.h"
#include "tools/lumo/lumo_folder_test_support.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Pattern;
using lumo_test::WriteFileBytes;

const char* const kBaseGuid = lumo::kBaseSnapshotGuid;

class SnapshotCli : public LumoFolderTest {
 protected:
  bool Same(const std::string& a, const std::string& b) const {
    return SameContent(Path(a), Path(b));
  }
};

// A new user's way through: a disk, data, a snapshot, a change; each
// snapshot exports as it was, deleting the older keeps the newer, and a
// plain copy holds the same.
TEST_F(SnapshotCli, SnapshotsKeepWhatEachHeldThroughDeleteAndConvert) {
  lumo_test::Bytes then = Pattern(1, 0, 6144);
  WriteFileBytes(Path("first.raw"), then);
  then.resize(16384 * 512, 0);
  const lumo_test::Bytes change = Pattern(2, 0, 3000);
  WriteFileBytes(Path("change.raw"), change);
  lumo_test::Bytes now = then;
  std::copy(change.begin(), change.end(), now.begin() + 4000 * 512);
  WriteFileBytes(Path("then.expected"), then);
  WriteFileBytes(Path("now.expected"), now);

  Must("create d.hdd --size 8M --quiet");
  Must("import d.hdd first.raw --quiet");
  const std::string guid = Must("snapshot create d.hdd");
  ASSERT_EQ(guid.size(), 39u) << guid;  // the GUID and a line end
  const std::string taken = guid.substr(0, 38);
  Must("import d.hdd change.raw --at 4000 --quiet");

  const std::string base = "d.hdd/d.hdd.0." + std::string(kBaseGuid) + ".hds";
  Must("export " + Quote(base) + " then.raw --quiet");
  Must("export d.hdd now.raw --quiet");
  EXPECT_TRUE(Same("then.raw", "then.expected"));
  EXPECT_TRUE(Same("now.raw", "now.expected"));

  const std::string listed = Must("snapshot list d.hdd");
  EXPECT_TRUE(Contains(listed, "1. " + std::string(kBaseGuid) + " base\n")) << listed;
  EXPECT_TRUE(Contains(listed, "2. " + taken + " (opens)\n")) << listed;
  const std::string json = Must("snapshot list d.hdd --output=json");
  EXPECT_TRUE(Contains(json, "\"guid\":\"" + taken + "\",\"parent\":\"" + kBaseGuid +
                                 "\",\"opened\":true,\"depth\":0"))
      << json;

  // Typed without braces and in capitals, as other tools print GUIDs.
  Must("snapshot delete d.hdd 5FBAABE3-6958-40FF-92A7-860E329AAB41");
  Must("export d.hdd after.raw --quiet");
  EXPECT_TRUE(Same("after.raw", "now.expected")) << "deleting the base changed the top";
  EXPECT_FALSE(fs::exists(Path(base)));

  Must("convert d.hdd plain.hdd --plain --quiet");
  Must("export plain.hdd plain.raw --quiet");
  EXPECT_TRUE(Same("plain.raw", "now.expected"));
}

TEST_F(SnapshotCli, EveryKindOfConvertExportsAsItsSource) {
  WriteFileBytes(Path("data.raw"), Pattern(3, 0, 5000));
  Must("create src.hdd --size 8M --quiet");
  Must("import src.hdd data.raw --at 100 --quiet");
  const std::string taken = Must("snapshot create src.hdd").substr(0, 38);
  WriteFileBytes(Path("more.raw"), Pattern(4, 0, 2048));
  Must("import src.hdd more.raw --at 12000 --quiet");
  Must("export src.hdd src.raw --quiet");
  const std::string base = "src.hdd/src.hdd.0." + std::string(kBaseGuid) + ".hds";
  Must("export " + Quote(base) + " base.raw --quiet");

  struct Case {
    std::string arguments;
    const char* expected;  // the export the copy must equal
    const char* kind;
  } cases[] = {
      {"src.hdd a.hdd", "src.raw", "expanding"},
      {"src.hdd b.hdd --plain", "src.raw", "plain"},
      // Braces are optional.
      {"src.hdd c.hdd --snapshot " + std::string(kBaseGuid).substr(1, 36), "base.raw", "expanding"},
      // One piece holds it all: asked to split, it still is not.
      {"src.raw d.hdd --raw --split", "src.raw", "expanding, in one piece"},
      // An image file's path copies its snapshot.
      {Quote("src.hdd/src.hdd.0." + taken + ".hds") + " e.hdd", "src.raw", "expanding"},
  };
  char name = 'a';
  for (const Case& c : cases) {
    const std::string out = Must(std::string("convert ") + c.arguments);
    EXPECT_TRUE(Contains(out, std::string("16384 sectors (8.00 MiB), ") + c.kind)) << out;
    const std::string copy = std::string(1, name) + ".hdd";
    Must("export " + copy + " " + copy + ".raw --quiet");
    EXPECT_TRUE(Same(copy + ".raw", c.expected)) << c.arguments;
    ++name;
  }
  // Zero blocks stay unallocated: 5000 sectors from 100 touch three blocks,
  // 2048 from 12000 two more; the expanding copy holds no others.
  EXPECT_EQ(fs::file_size(Path("a.hdd") / ("a.hdd.0." + std::string(kBaseGuid) + ".hds")),
            (1u + 5u) * 1048576);
}

TEST_F(SnapshotCli, CompactGivesBackZeroedSpaceAndKeepsTheContent) {
  WriteFileBytes(Path("data.raw"), Pattern(5, 0, 8192));
  WriteFileBytes(Path("zeros.raw"), lumo_test::Bytes(4096 * 512, 0));
  Must("create d.hdd --size 8M --quiet");
  Must("import d.hdd data.raw --quiet");
  Must("import d.hdd zeros.raw --at 2048 --quiet");
  Must("export d.hdd before.raw --quiet");
  const std::string out = Must("compact d.hdd");
  EXPECT_TRUE(Contains(out,
                       "5.00 MiB before, 3.00 MiB after, in 1 expanding image (2 zero blocks "
                       "given back, 1 block moved)"))
      << out;
  Must("export d.hdd after.raw --quiet");
  EXPECT_TRUE(Same("before.raw", "after.raw"));
}

TEST_F(SnapshotCli, RefusalsSayWhyWithTheRightExitCode) {
  Must("create d.hdd --size 1M --quiet");
  const std::string top = Must("snapshot create d.hdd").substr(0, 38);
  Must("create full.hdd --size 1M --quiet");
  struct Case {
    std::string arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {"snapshot delete d.hdd " + top, 1, "is the newest, which the disk opens at"},
      {"snapshot delete d.hdd {11111111-2222-3333-4444-555555555555}", 1, "has no snapshot"},
      {"snapshot rename d.hdd", 2, "unknown snapshot action \"rename\""},
      {"snapshot", 2, "missing create, list, delete or revert"},
      {"snapshot list d.hdd --output=xml", 2, "--output is \"text\" or \"json\", not \"xml\""},
      {"convert d.hdd full.hdd", 1, "already exists and is not empty"},
      {"convert d.hdd x.hdd --raw --snapshot " + top, 2, "a raw image has no snapshots"},
      {"convert d.hdd y.hdd --snapshot {11111111-2222-3333-4444-555555555555}", 1,
       "has no snapshot"},
  };
  for (const Case& c : cases) {
    const RunResult result = Lumo(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.arguments << "\n" << result.err;
  }
  // A failed conversion leaves no half-made disk behind.
  EXPECT_FALSE(fs::exists(Path("y.hdd")));
  EXPECT_FALSE(fs::exists(Path("x.hdd")));
}

// Expanding, so that no file system needs room for all of it: a plain copy of
// 64 GiB is refused up front where less is free.
TEST_F(SnapshotCli, CtrlCDuringConvertRemovesTheIncompleteCopy) {
  ASSERT_EQ(RunShell("truncate -s 64G huge.raw", dir_.path()).exitCode, 0);
  const RunResult result =
      RunShell("timeout --preserve-status -k 30 -s INT 0.3 " + Quote(std::string(LUMO_EXECUTABLE)) +
                   " convert huge.raw big.hdd --raw",
               dir_.path());
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_TRUE(Contains(result.err,
                       "lumo convert: cancelled by Ctrl-C; the incomplete copy was "
                       "removed"))
      << result.err;
  EXPECT_FALSE(fs::exists(Path("big.hdd")));
}

}  // namespace
}  // namespace lumo_cli_test
