// resize, compare and snapshot revert as a user meets them at a prompt: the
// built lumo on real files, beside qemu-img compare and qemu-img check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guid.h"
#include "tests/fixture.h"
#include "tools/lumo/lumo_folder_test_support.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Pattern;
using lumo_test::WriteFileBytes;

class ResizeCli : public LumoFolderTest {
 protected:
  // The image file of a one-storage bundle at its base snapshot.
  std::string BaseImage(const std::string& bundle) const {
    return bundle + "/" + bundle + ".0." + lumo::kBaseSnapshotGuid + ".hds";
  }
  RunResult Qemu(const std::string& arguments) {
    return RunShell("qemu-img " + arguments, dir_.path());
  }
};

// d.hdd: 8 MiB, 3 MiB of data from sector 0 and one block of zeros written
// at 6 MiB; the raw files beside it are compared with it.
TEST_F(ResizeCli, CompareSaysWhatQemuImgCompareSays) {
  const lumo_test::Bytes data = Pattern(1, 0, 6144);
  WriteFileBytes(Path("data.raw"), data);
  WriteFileBytes(Path("zeros.raw"), lumo_test::Bytes(2048 * 512, 0));
  Must("create d.hdd --size 8M --quiet");
  Must("import d.hdd data.raw --quiet");
  Must("import d.hdd zeros.raw --at 12288 --quiet");

  lumo_test::Bytes same = data;
  same.resize(16384 * 512, 0);
  WriteFileBytes(Path("same.raw"), same);
  // A hole where the disk holds a block of zeros.
  Must("export d.hdd sparse.raw --quiet");
  ASSERT_EQ(RunShell("truncate -s 0 sparse.raw && truncate -s 8M sparse.raw && "
                     "dd if=data.raw of=sparse.raw conv=notrunc status=none",
                     dir_.path())
                .exitCode,
            0);
  lumo_test::Bytes changed = same;
  changed[1234567] ^= 1;
  WriteFileBytes(Path("changed.raw"), changed);
  lumo_test::Bytes longer = same;
  longer.resize(longer.size() + 4096, 0);
  WriteFileBytes(Path("longer.raw"), longer);
  longer[longer.size() - 100] = 7;
  WriteFileBytes(Path("tail.raw"), longer);

  struct Case {
    const char* raw;
    const char* options;
    int exitCode;
    const char* says;
  } cases[] = {
      {"same.raw", "", 0, "Images are identical."},
      {"sparse.raw", "", 0, "Images are identical."},
      {"changed.raw", "", 1, "Content mismatch at offset 1234567!"},
      // The common part and zeros past the shorter side.
      {"data.raw", "", 0, "Images are identical."},
      {"longer.raw", "", 0, "Images are identical."},
      {"tail.raw", "", 1, "Content mismatch at offset 8392604!"},
      {"data.raw", "--strict", 1, "Strict mode: Image size mismatch!"},
      {"missing.raw", "", 2, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " " + c.options);
    const RunResult ours = Lumo(std::string("compare d.hdd ") + c.raw + " " + c.options);
    EXPECT_EQ(ours.exitCode, c.exitCode) << ours.out << ours.err;
    EXPECT_TRUE(Contains(ours.out + ours.err, c.says)) << ours.out << ours.err;
    const RunResult theirs = Qemu(std::string("compare ") + (*c.options != 0 ? "-s " : "") +
                                  "-f parallels " + Quote(BaseImage("d.hdd")) + " -F raw " + c.raw);
    // qemu-img compare (-s for --strict) answers with the same exit code.
    EXPECT_EQ(theirs.exitCode, c.exitCode) << theirs.out << theirs.err;
  }

  const RunResult json = Lumo("compare d.hdd changed.raw --output=json");
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_TRUE(Contains(json.out,
                       "\"identical\":false,\"mismatch-offset\":1234567,"
                       "\"size-a\":8388608,\"size-b\":8388608"))
      << json.out;
  const RunResult snapshotOfRaw =
      Lumo("compare same.raw d.hdd --a-snapshot " + std::string(lumo::kBaseSnapshotGuid));
  EXPECT_EQ(snapshotOfRaw.exitCode, 2) << snapshotOfRaw.err;
}

// A disk grows, qemu-img sees the new size and a clean image; a snapshot
// level is compared with --a-snapshot; revert brings the old content back.
TEST_F(ResizeCli, ResizeAndRevertAsQemuImgSeesThem) {
  const lumo_test::Bytes data = Pattern(2, 0, 3000);
  WriteFileBytes(Path("data.raw"), data);
  WriteFileBytes(Path("other.raw"), Pattern(3, 0, 100));
  Must("create d.hdd --size 4M --quiet");
  Must("import d.hdd data.raw --quiet");
  const std::string resized = Must("resize d.hdd +4M --output=json");
  EXPECT_TRUE(Contains(resized, "\"sectors-before\":8192,\"sectors-after\":16384")) << resized;
  const RunResult info = Qemu("info --output=json " + Quote(BaseImage("d.hdd")));
  EXPECT_TRUE(Contains(info.out, "\"virtual-size\": 8388608")) << info.out;
  EXPECT_EQ(Qemu("check " + Quote(BaseImage("d.hdd"))).exitCode, 0);
  EXPECT_EQ(Lumo("compare d.hdd data.raw").exitCode, 0);

  const RunResult shrink = Lumo("resize d.hdd 512K");
  EXPECT_EQ(shrink.exitCode, 1);
  EXPECT_TRUE(Contains(shrink.err, "--shrink")) << shrink.err;
  const RunResult over = Lumo("resize d.hdd 512K --shrink");
  EXPECT_EQ(over.exitCode, 1);
  EXPECT_TRUE(Contains(over.err, "data lies past the new end: sectors 2048 to 4095")) << over.err;

  std::string top = Must("snapshot create d.hdd");
  top = top.substr(0, 38);
  Must("import d.hdd other.raw --at 10 --quiet");
  EXPECT_EQ(Lumo("compare d.hdd data.raw").exitCode, 1);
  EXPECT_EQ(
      Lumo("compare d.hdd d.hdd --a-snapshot " + std::string(lumo::kBaseSnapshotGuid)).exitCode, 1);
  EXPECT_EQ(
      Lumo("compare data.raw d.hdd --b-snapshot " + std::string(lumo::kBaseSnapshotGuid)).exitCode,
      0);
  const RunResult refused = Lumo("snapshot revert d.hdd " + std::string(lumo::kBaseSnapshotGuid));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "would be lost; --force drops them")) << refused.err;
  const std::string reverted = Must(
      "snapshot revert d.hdd " + std::string(lumo::kBaseSnapshotGuid) + " --force --output=json");
  EXPECT_TRUE(Contains(reverted, "\"reverted\":\"" + std::string(lumo::kBaseSnapshotGuid)))
      << reverted;
  EXPECT_EQ(Lumo("compare d.hdd data.raw").exitCode, 0);
  EXPECT_FALSE(fs::exists(Path("d.hdd") / ("d.hdd.0." + top + ".hds")));
  const RunResult check = Lumo("check d.hdd");
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

}  // namespace
}  // namespace lumo_cli_test
