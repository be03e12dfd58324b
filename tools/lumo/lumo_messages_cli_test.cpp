// What lumo says of what it was given and of what it finds, as a user at a
// prompt meets it: sizes and GUIDs in the forms other tools use, refusals
// that name a folder, standard input or an empty path for what it is and
// change no byte, figures that are true for lone images, tiny files and
// disks asked to split, and write errors on standard output.
#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;
using lumo_test::ReadFileBytes;
using lumo_test::WriteFileBytes;

constexpr uint64_t kPiece = 3989504;
const char kBaseGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";

class LumoMessages : public ::testing::Test {
 protected:
  RunResult Lumo(const std::string& arguments) { return RunLumo(arguments, dir_.path()); }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Must(const std::string& arguments) {
    const RunResult result = Lumo(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments << "\n" << result.err;
    return result.out;
  }
  // The `label:` line of "lumo info".
  std::string InfoLine(const std::string& disk, const std::string& label) {
    const std::string out = Must("info " + disk);
    const size_t at = out.find("\n" + label + ":");
    return at == std::string::npos ? "" : FirstLine(out.substr(at + 1));
  }

  lumo_test::TempDir dir_;
};

// Each refusal: the exit code, a first line that names what was given for
// what it is, and not one byte changed or made.
TEST_F(LumoMessages, RefusalsNameWhatWasGivenAndChangeNothing) {
  Must("create m.hdd --size 1M --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(2, 0, 8));
  Must("import m.hdd data.raw --quiet");
  // A lone image: the bundle's image file alone, without its descriptor.
  fs::copy_file(Path("m.hdd") / lumo_test::PieceName("m.hdd", 0, kBaseGuid), Path("q.hds"));
  const auto before = Contents(dir_.path());
  struct Case {
    const char* arguments;
    int exitCode;
    const char* firstLine;  // its beginning
  } cases[] = {
      {"info ''", 1, "lumo info: the path is empty"},
      {"map ''", 1, "lumo map: the path is empty"},
      {"create '' --size 1M", 1, "lumo create: the path is empty"},
      {"info -", 1, "lumo info: standard input cannot be a disk here"},
      {"convert m.hdd x.hdd --raw", 1, "lumo convert: m.hdd is a folder, not a raw image"},
      {"convert - x.hdd --raw", 1, "lumo convert: standard input cannot be converted here"},
      {"convert nothing.raw x.hdd --raw", 1, "lumo convert: nothing.raw: no such file"},
      {"create - --size 1M", 1, "lumo create: standard output cannot hold a new disk"},
      {"convert m.hdd -", 1, "lumo convert: standard output cannot hold a new disk"},
      {"compact q.hds", 1, "lumo compact: q.hds is a lone image (no DiskDescriptor.xml beside it)"},
      {"create x.hdd --size 1GB", 2, "lumo create: --size 1GB is ambiguous: write 1G or 1GiB"},
      {"create x.hdd --size 1tb", 2, "lumo create: --size 1tb is ambiguous: write 1T or 1TiB"},
      {"create x.hdd --size 12X", 2, "lumo create: --size is not a size: \"12X\""},
      {"import m.hdd data.raw --at 1MB", 2, "lumo import: --at 1MB is ambiguous"},
      {"import m.hdd data.raw --at 100B", 2, "lumo import: --at 100B is not a whole number of"},
      {"snapshot delete m.hdd 5fbaabe3", 2, "lumo snapshot: GUID must be GUID text"},
      {"convert m.hdd x.hdd --snapshot nope", 2, "lumo convert: --snapshot must be GUID text"},
      {"create x.hdd --size 1M --uid 0123", 2, "lumo create: --uid must be GUID text"},
      {"info m.hdd >/dev/full", 1,
       "lumo info: cannot write to standard output: No space left on device"},
      {"map m.hdd >/dev/full", 1, "lumo map: cannot write to standard output"},
      {"snapshot list m.hdd >/dev/full", 1, "lumo snapshot: cannot write to standard output"},
  };
  for (const Case& c : cases) {
    const RunResult result = Lumo(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.err;
    EXPECT_EQ(FirstLine(result.err).rfind(c.firstLine, 0), 0u)
        << c.arguments << " said: " << result.err;
    EXPECT_TRUE(Contents(dir_.path()) == before) << c.arguments << " changed what was there";
  }
}

// Sizes as qemu-img takes them: a bare number is bytes; s counts sectors.
TEST_F(LumoMessages, SizesAreBytesUnlessCountedInSectors) {
  struct Case {
    const char* size;
    const char* shown;  // "lumo info"'s size line
  } cases[] = {
      {"1073741824", "2097152 sectors (1.00 GiB)"}, {"1G", "2097152 sectors (1.00 GiB)"},
      {"1gib", "2097152 sectors (1.00 GiB)"},       {"1048576B", "2048 sectors (1.00 MiB)"},
      {"6144s", "6144 sectors (3.00 MiB)"},         {"512B", "2048 sectors (1.00 MiB)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string disk = "s" + std::to_string(n++) + ".hdd";
    const std::string created = Must("create " + disk + " --size " + c.size);
    EXPECT_EQ(InfoLine(disk, "size"), std::string("size:         ") + c.shown) << c.size;
    if (std::string(c.size) == "512B") {
      EXPECT_TRUE(Contains(created, "rounded up from 1 sector to a multiple of 2048")) << created;
    }
  }
  // qemu-img reads the same size from the image file.
  if (RunShell("qemu-img --version", dir_.path()).exitCode == 0) {
    const RunResult qemu =
        RunShell("qemu-img info -f parallels " +
                     Quote("s0.hdd/" + lumo_test::PieceName("s0.hdd", 0, kBaseGuid)),
                 dir_.path());
    EXPECT_TRUE(Contains(qemu.out, "(1073741824 bytes)")) << qemu.out << qemu.err;
  }
}

TEST_F(LumoMessages, FiguresOfLoneImagesTinyFilesAndSplitDisksAreTrue) {
  Must("create m.hdd --size 1M --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(2, 0, 8));
  Must("import m.hdd data.raw --quiet");
  const fs::path image = Path("m.hdd") / lumo_test::PieceName("m.hdd", 0, kBaseGuid);
  fs::copy_file(image, Path("lone.hds"));
  const std::string lone = Must("info lone.hds");
  EXPECT_TRUE(Contains(lone, "sectors 0 to 2047: expanding, blocks of 2048 sectors, " +
                                 std::to_string(fs::file_size(image)) + " bytes"))
      << lone;
  EXPECT_TRUE(Contains(Must("info lone.hds --output=json"),
                       "\"bytes\":" + std::to_string(fs::file_size(image))));

  // Less than one sector: a disk of none, not of 2^64.
  WriteFileBytes(Path("tiny"), Bytes(100, 7));
  const std::string tiny = Must("info tiny");
  EXPECT_TRUE(Contains(tiny, "size:         0 sectors (0 bytes)")) << tiny;
  EXPECT_TRUE(Contains(tiny, "  no sectors: plain, 100 bytes")) << tiny;
  EXPECT_FALSE(Contains(tiny, "18446744073709551615")) << tiny;

  // Split is said only of a disk that is.
  struct Case {
    std::string size;
    const char* created;
    const char* info;
  } cases[] = {
      {"1M", "expanding, in one piece (no more than 3989504 sectors)\n", "split:        no"},
      {std::to_string(kPiece) + "s", "expanding, in one piece", "split:        no"},
      {std::to_string(kPiece + 2048) + "s", "expanding, split\n", "split:        yes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string disk = "p" + std::to_string(n++) + ".hdd";
    const std::string created = Must("create " + disk + " --size " + c.size + " --split");
    EXPECT_TRUE(Contains(created, c.created)) << created;
    EXPECT_EQ(InfoLine(disk, "split").rfind(c.info, 0), 0u) << c.size;
  }
}

}  // namespace
}  // namespace lumo_cli_test
