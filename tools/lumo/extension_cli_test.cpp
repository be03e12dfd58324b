// lumo on images whose header names a format extension: info lists the
// bitmaps, map --dirty gives what qemu-nbd exports of the same bitmap, and
// qemu-img reads the crafted images that lumo reads.
#include <gtest/gtest.h>

#include <string>

#include "manage/manage_test_support.h"
#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

// The ids of the two bitmaps in the "extension-sound" image. The tests rely on their difference:
// the first has a granularity of 128 sectors, the second of 256.
const char kFirstId[] = "01020304-0506-0708-090a-0b0c0d0e0f10";
const char kSecondId[] = "02030405-0607-0809-0a0b-0c0d0e0f1011";

// Quoted, so that a build path with spaces stays one word in the shell.
std::string Lumo() { return Quote(std::string(LUMO_EXECUTABLE)); }

// What `expression` over the JSON document `d` printed by `command` gives.
std::string Json(const std::string& command, const std::string& expression, const fs::path& dir) {
  // Python's print ends the text with a newline and writes lists, tuples and True in Python's own
  // form, which is why the expected strings look as they do.
  const std::string script = "import json,sys; d=json.load(sys.stdin); print(" + expression + ")";
  const RunResult result = RunShell(command + " | python3 -c " + Quote(script), dir);
  // The shell reports the status of the last command in the pipe. A lumo that fails without
  // printing JSON still shows up, because json.load fails on empty input.
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.err;
  return result.out;
}

// Builds a fresh copy of the sound image for each test in its own temporary directory, so a test
// that changes it cannot affect another. inner_ is the path given to lumo, image_ the image file
// inside it that is given to the qemu tools.
class ExtensionCli : public ::testing::Test {
 protected:
  void SetUp() override {
    inner_ = lumo_test::BuildProblemBundle(dir_.path(), "extension-sound");
    image_ = lumo_test::ProblemImage(inner_);
  }
  // A tool that is not installed makes the shell return a nonzero status, so the caller can skip
  // the comparison.
  bool Have(const std::string& tool) {
    return RunShell(tool + " --version", dir_.path()).exitCode == 0;
  }
  lumo_test::TempDir dir_;
  fs::path inner_;
  fs::path image_;
};

TEST_F(ExtensionCli, InfoListsTheBitmapsAndTheDiskIsReadOnly) {
  const std::string info = Lumo() + " info --output=json " + Quote(inner_);
  // The bitmaps are compared as a list, so their order counts too.
  EXPECT_EQ(Json(info,
                 "[(b['id'], b['granularity'], b['sectors'], b['usable']) for b in "
                 "d['storages'][0]['extension']['bitmaps']]",
                 dir_.path()),
            "[('" + std::string(kFirstId) + "', 128, 8192, True), ('" + kSecondId +
                "', 256, 8192, True)]\n");
  EXPECT_EQ(Json(info, "d['read-only']", dir_.path()), "True\n");
  const RunResult text = RunShell(Lumo() + " info " + Quote(inner_), dir_.path());
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("dirty bitmap " + std::string(kFirstId) +
                          ": granularity 128 sectors, 8192 sectors, usable"),
            std::string::npos)
      << text.out;
  // A writer is refused before it changes anything.
  const lumo_test::Bytes before = lumo_test::ReadFileBytes(image_);
  // The input exists, so the import below is not refused merely for a missing file.
  lumo_test::WriteFileBytes(dir_ / "data.raw", lumo_test::Pattern(5, 0, 8));
  const RunResult import =
      RunShell(Lumo() + " import " + Quote(inner_) + " data.raw --quiet", dir_.path());
  EXPECT_NE(import.exitCode, 0) << import.out;
  // The exit code alone would not show a write made before the refusal, so the whole image is
  // compared byte by byte.
  EXPECT_EQ(lumo_test::ReadFileBytes(image_), before);
}

TEST_F(ExtensionCli, MapDirtyListsWhatQemuNbdExportsOfTheSameBitmap) {
  const RunResult text =
      RunShell(Lumo() + " map --dirty " + kSecondId + " " + Quote(inner_), dir_.path());
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // One dirty granule: 256 sectors, starting at 4096 = 16 * 256.
  EXPECT_EQ(text.out, "start        count\n4096         256\n");
  const std::string json =
      Json(Lumo() + " map --output=json --dirty " + kFirstId + " " + Quote(inner_),
           "[(r['start'], r['length']) for r in d['ranges']]", dir_.path());
  // JSON gives bytes where the text gives sectors: 65536 bytes are 128 sectors of 512, one granule
  // of the first bitmap.
  EXPECT_EQ(json, "[(0, 65536)]\n");
  const RunResult unknown = RunShell(
      Lumo() + " map --dirty 00000000-0000-0000-0000-000000000000 " + Quote(inner_), dir_.path());
  // A well-formed id that the disk does not have is a failure (1), not a usage error (2).
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("has no dirty bitmap"), std::string::npos) << unknown.err;

  // Placed after the checks that need only lumo, so those run on every machine.
  if (!Have("qemu-nbd") || !Have("nbdinfo")) {
    GTEST_SKIP() << "qemu-nbd or nbdinfo not found: the bitmap is not compared with qemu's";
  }
  for (const char* id : {kFirstId, kSecondId}) {
    // qemu-nbd serves one client and exits; nbdinfo lists the bitmap's
    // dirty extents in bytes.
    const std::string socket = (dir_ / "nbd.sock").string();
    // --fork returns once the server is ready, so nbdinfo after && finds the socket. The server is
    // read-only (-r), and the filter type & 1 keeps only the dirty extents.
    const RunResult served = RunShell(
        "qemu-nbd --fork -r -f parallels -k " + Quote(socket) + " -B " + id + " " + Quote(image_) +
            " && nbdinfo --json --map=qemu:dirty-bitmap:" + id + " 'nbd+unix:///?socket=" + socket +
            "' | python3 -c " +
            Quote(std::string("import json,sys; print([(e['offset'], e['length']) for e in "
                              "json.load(sys.stdin) if e['type'] & 1])")),
        dir_.path());
    // Stops here when qemu's tools fail, so that their failure is not reported as a difference
    // between the bitmaps.
    ASSERT_EQ(served.exitCode, 0) << served.out << served.err;
    const std::string ours = Json(Lumo() + " map --output=json --dirty " + id + " " + Quote(inner_),
                                  "[(r['start'], r['length']) for r in d['ranges']]", dir_.path());
    // Both sides were printed by Python as lists of pairs in bytes, so equal ranges give equal
    // text.
    EXPECT_EQ(served.out, ours) << id;
  }
}

TEST_F(ExtensionCli, QemuImgReadsWhatLumoReadsAndBothOpenWhatRepairLeaves) {
  if (!Have("qemu-img")) GTEST_SKIP() << "qemu-img not found";
  struct Case {
    const char* name;
    // Whether qemu-img opens the image before the repair; lumoCheck is the exit code of lumo's
    // check at that same stage.
    bool qemuOpens;
    int lumoCheck;
    // qemu-img check after lumo's repair: it counts the clusters of an
    // extension that was kept as leaked (3).
    int qemuCheckAfterRepair;
  };
  // In the two damaged cases lumo's check gives 2, and after the repair qemu-img check gives 0,
  // not the 3 of an extension that was kept.
  const Case cases[] = {
      {"extension-sound", true, 0, 3},
      {"extension-checksum", false, 2, 0},
      // qemu-img does not judge where bitmap clusters lie.
      {"bitmap-overlap", true, 2, 0},
  };
  for (const Case& c : cases) {
    // A directory for each case, because the repair changes the image.
    lumo_test::TempDir dir;
    const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), c.name);
    const fs::path image = lumo_test::ProblemImage(inner);
    const RunResult info = RunShell("qemu-img info -f parallels " + Quote(image), dir.path());
    EXPECT_EQ(info.exitCode == 0, c.qemuOpens) << c.name << ": " << info.err;
    const RunResult check = RunShell(Lumo() + " check " + Quote(inner), dir.path());
    EXPECT_EQ(check.exitCode, c.lumoCheck) << c.name << ": " << check.out;
    // The last check is about the repaired image, so without a successful repair the test ends
    // here.
    ASSERT_EQ(RunShell(Lumo() + " check --repair " + Quote(inner), dir.path()).exitCode, 0);
    EXPECT_EQ(RunShell("qemu-img check -f parallels " + Quote(image), dir.path()).exitCode,
              c.qemuCheckAfterRepair)
        << c.name;
  }
}

}  // namespace
}  // namespace lumo_cli_test
