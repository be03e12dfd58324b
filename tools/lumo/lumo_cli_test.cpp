// lumo as a user meets it: the built program run through the shell on real
// files, its exit codes, messages and the bytes it leaves.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/guid.h"
#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;
using lumo_test::ReadFileBytes;
using lumo_test::WriteFileBytes;

constexpr uint64_t kPiece = 3989504;
const char* const kBaseGuid = lumo::kBaseSnapshotGuid;

std::string ReadText(const fs::path& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

size_t CountFiles(const fs::path& folder, const std::string& extension) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    count += entry.path().extension() == extension;
  return count;
}

class LumoCli : public ::testing::Test {
 protected:
  RunResult Lumo(const std::string& arguments) { return RunLumo(arguments, dir_.path()); }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  // A disk made through lumo itself, checked to have worked.
  void Create(const std::string& arguments) {
    const RunResult result = Lumo("create " + arguments);
    ASSERT_EQ(result.exitCode, 0) << arguments << "\n" << result.err;
  }

  lumo_test::TempDir dir_;
};

TEST_F(LumoCli, EveryCommandHasHelp) {
  for (const char* command : {"info", "check", "map", "create", "import", "export", "dump",
                              "snapshot", "convert", "compact", "serve"}) {
    const RunResult result = Lumo(std::string(command) + " --help");
    EXPECT_EQ(result.exitCode, 0) << command;
    EXPECT_EQ(result.out.rfind(std::string("usage: lumo ") + command, 0), 0u) << result.out;
  }
  const RunResult overview = Lumo("--help");
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_TRUE(Contains(overview.out, "--version")) << overview.out;
  EXPECT_TRUE(Contains(overview.out, "-V")) << overview.out;
  for (const char* version : {"--version", "-V"}) {
    const RunResult shown = Lumo(version);
    EXPECT_EQ(shown.exitCode, 0);
    EXPECT_EQ(shown.out, "lumo 1.0\n");
  }
  for (const char* command :
       {"info", "create", "import", "export", "dump", "snapshot", "convert", "compact", "serve"}) {
    EXPECT_TRUE(Contains(overview.out, std::string("  ") + command + " ")) << overview.out;
  }
}

// Exit code 2 for a command line that is not understood, 1 for what cannot
// be done; either way one line that says what, and nothing half done.
TEST_F(LumoCli, BadInputGetsOneLineAndTheRightExitCode) {
  Create("small.hdd --size 1M");
  WriteFileBytes(Path("two.raw"), Pattern(1, 0, 4096));
  fs::create_directory(Path("folder"));
  struct Case {
    const char* arguments;
    int exitCode;
    const char* message;
  } cases[] = {
      {"frobnicate", 2, "lumo: unknown command \"frobnicate\"; \"lumo --help\" lists them"},
      {"imfo small.hdd", 2, "lumo: unknown command \"imfo\"; did you mean \"info\"?"},
      {"chek small.hdd", 2, "did you mean \"check\"?"},
      {"help exprot", 2, "did you mean \"export\"?"},
      {"create d.hdd", 2, "lumo create: missing --size"},
      {"create --size 1M", 2, "missing PATH"},
      {"create d.hdd --size lots", 2, "--size is not a size: \"lots\""},
      {"create d.hdd --size 1.5G", 2, "--size is not a size"},
      {"create d.hdd --size 0", 2, "--size must be more than 0"},
      {"create d.hdd --size 1M --uid nonsense", 2, "--uid must be GUID text"},
      {"create d.hdd --size 1M --colour", 2, "unknown option --colour"},
      {"info", 2, "missing PATH"},
      {"info a b", 2, "unexpected argument \"b\""},
      {"export d.hdd", 2, "missing OUT"},
      {"export d.hdd out --start x", 2, "--start must be a whole number"},
      {"import d.hdd in --at -5", 2, "--at must be a whole number"},
      {"dump d.hdd", 2, "missing SECTOR"},
      {"dump d.hdd 0 0", 2, "COUNT must be at least 1"},
      {"info missing.hdd", 1, "lumo info: missing.hdd: no such file or folder"},
      {"info folder", 1, "folder is a folder that holds no disk"},
      {"create nowhere/x.hdd --size 1M", 1, "nowhere does not exist"},
      {"create small.hdd --size 1M", 1, "small.hdd already exists and is not empty"},
      {"create two.raw --size 1M", 1, "two.raw already exists and is not a folder"},
      {"create huge.hdd --size 99999T", 1,
       "more than an expanding disk can hold: at most 2198486351872 sectors"},
      {"create huge.hdd --size 99999T --split", 1, "creating huge.hdd writes 51.3 TiB but "},
      {"create huge.hdd --size 99999T --plain", 1, "creating huge.hdd writes 97.7 PiB but "},
      {"export small.hdd out.raw --start 2049", 1,
       "--start 2049 lies beyond the end of the disk (2048 sectors)"},
      {"export small.hdd out.raw --start 1 --count 2048", 1, "runs past the end of the disk"},
      {"export small.hdd folder", 1, "folder is a folder"},
      {"export small.hdd nowhere/out.raw", 1,
       "cannot write nowhere/out.raw: No such file or directory"},
      {"dump small.hdd 2048", 1, "lie beyond the end of the disk (2048 sectors)"},
      {"import small.hdd two.raw", 1,
       "needs 4096 sectors but the disk has only 2048 sectors from sector 0; nothing was written"},
      {"import small.hdd two.raw --at 3000", 1, "--at 3000 lies beyond the end"},
      {"import small.hdd missing.raw", 1, "missing.raw: no such file"},
  };
  for (const Case& c : cases) {
    const RunResult result = Lumo(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.arguments << " said: " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "") << c.arguments;
  }
  for (const char* made : {"d.hdd", "nowhere", "out.raw", "huge.hdd"}) {
    EXPECT_FALSE(fs::exists(Path(made))) << made << " was left behind";
  }
  // The refused import left the disk as it was.
  const RunResult exported = Lumo("export small.hdd back.raw --quiet");
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(ReadFileBytes(Path("back.raw")), Bytes(1048576, 0));

  const RunResult bare = Lumo("");
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_EQ(bare.err.rfind("usage: lumo COMMAND", 0), 0u) << bare.err;
}

TEST_F(LumoCli, SplitExpandingDiskRoundTripsAcrossTheStorageBoundary) {
  const RunResult created =
      Lumo("create disk1.hdd --size " + std::to_string(kPiece + 6000) + "s --split");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_TRUE(Contains(created.out, "created disk1.hdd: 3995648 sectors (")) << created.out;
  EXPECT_TRUE(Contains(created.out, "expanding, split")) << created.out;
  EXPECT_TRUE(Contains(created.out, "rounded up from 3995504 sectors")) << created.out;
  EXPECT_EQ(CountFiles(Path("disk1.hdd"), ".hds"), 2u);
  EXPECT_TRUE(fs::exists(Path("disk1.hdd") / "DiskDescriptor.xml"));

  const RunResult info = Lumo("info disk1.hdd");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const std::vector<std::string> lines = {
      "size:         3995648 sectors (", "kind:         expanding",
      std::string("snapshot:     ") + kBaseGuid + " (the base snapshot)", "split:        yes",
      "sector size:  512 bytes logical"};
  for (const std::string& line : lines) {
    EXPECT_TRUE(Contains(info.out, line)) << "missing \"" << line << "\" in\n" << info.out;
  }

  // 3 MiB and 300 bytes from 1 MiB before the boundary: the last sector is
  // filled up with zeros.
  const uint64_t at = kPiece - 2048;
  Bytes data = Pattern(7, at, 6145);
  data.resize(3 * 1048576 + 300);
  WriteFileBytes(Path("part.raw"), data);
  const RunResult imported = Lumo("import disk1.hdd part.raw --at " + std::to_string(at));
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_TRUE(Contains(imported.out, "imported 3146028 bytes (6145 sectors)")) << imported.out;
  EXPECT_TRUE(Contains(imported.out, "filled up with zeros")) << imported.out;

  const RunResult back =
      Lumo("export disk1.hdd back.raw --start " + std::to_string(at) + " --count 6146");
  ASSERT_EQ(back.exitCode, 0) << back.err;
  Bytes expected = data;
  expected.resize(6146 * 512, 0);
  EXPECT_EQ(ReadFileBytes(Path("back.raw")), expected);

  // Standard input and output carry the same bytes.
  const Bytes head = Pattern(8, 0, 100);
  WriteFileBytes(Path("head.raw"), head);
  ASSERT_EQ(Lumo("import disk1.hdd - < head.raw").exitCode, 0);
  const RunResult piped =
      RunShell(Quote(std::string(LUMO_EXECUTABLE)) + " export disk1.hdd - --count 100 > head.back",
               dir_.path());
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(ReadFileBytes(Path("head.back")), head);
  EXPECT_TRUE(Contains(piped.err, "exported 100 sectors")) << "the summary stays off stdout";

  // The whole disk: its full length, but only the written blocks on disk.
  const RunResult whole = Lumo("export disk1.hdd whole.raw --quiet");
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out + whole.err, "");
  EXPECT_EQ(fs::file_size(Path("whole.raw")), 3995648ull * 512);
  EXPECT_LT(AllocatedBytes(Path("whole.raw")), 16u << 20);

  const RunResult dump = Lumo("dump disk1.hdd " + std::to_string(at + 6144) + " 2");
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  char first[80];
  const uint8_t* b = expected.data() + 6144 * 512;
  std::snprintf(first, sizeof first, "%08llx  %02x %02x %02x", (at + 6144) * 512ull, b[0], b[1],
                b[2]);
  EXPECT_EQ(dump.out.rfind(first, 0), 0u) << dump.out;
  EXPECT_TRUE(Contains(dump.out, "*\n")) << "the zero sector after folds";
  char end[32];
  std::snprintf(end, sizeof end, "%08llx\n", (at + 6146) * 512ull);
  EXPECT_TRUE(Contains(dump.out, end)) << dump.out;
}

TEST_F(LumoCli, PlainDiskStoresEverySectorAndQuickWorkShowsNoProgress) {
  // Not a terminal, and under a second even where --progress asks for it.
  const RunResult created = Lumo("create plain.hdd --size 3M --plain --progress");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.err, "");
  const fs::path image = Path("plain.hdd") / lumo_test::PieceName("plain.hdd", 0, kBaseGuid);
  ASSERT_TRUE(fs::exists(image));
  EXPECT_EQ(fs::file_size(image), 3u << 20);

  const RunResult info = Lumo("info plain.hdd");
  EXPECT_TRUE(Contains(info.out, "kind:         plain")) << info.out;
  EXPECT_TRUE(Contains(info.out, "split:        no")) << info.out;

  const Bytes data = Pattern(9, 0, 6144);
  WriteFileBytes(Path("all.raw"), data);
  const RunResult imported = Lumo("import plain.hdd all.raw");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  EXPECT_EQ(ReadFileBytes(image), data) << "a plain image holds the sectors as they are";
  ASSERT_EQ(Lumo("export plain.hdd back.raw").exitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path("back.raw")), data);
}

// A disk whose descriptor gives 4096-byte sectors: counts, offsets and
// padding follow its sector size, not 512.
TEST_F(LumoCli, SectorsFollowTheDisksOwnSectorSize) {
  const Bytes content = Pattern(5, 0, 256, 4096);
  lumo_test::Bundle bundle;
  bundle.name = "big-sectors.hdd";
  lumo_test::Descriptor& descriptor = bundle.descriptor;
  descriptor.diskSize = 256;
  descriptor.logicalSectorSize = 4096;
  descriptor.physicalSectorSize = 4096;
  descriptor.storages = {{0, 256, 2048, {{kBaseGuid, "Plain", "data.hds"}}}};
  descriptor.shots = {{kBaseGuid, "{00000000-0000-0000-0000-000000000000}"}};
  bundle.images = {{"data.hds", content}};
  bundle.Write(Path("big-sectors.hdd"));

  const RunResult info = Lumo("info big-sectors.hdd");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "size:         256 sectors (1.00 MiB)")) << info.out;
  EXPECT_TRUE(Contains(info.out, "sector size:  4096 bytes logical")) << info.out;

  const RunResult back = Lumo("export big-sectors.hdd back.raw --start 10 --count 3 --quiet");
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(ReadFileBytes(Path("back.raw")),
            Bytes(content.begin() + 10 * 4096, content.begin() + 13 * 4096));

  WriteFileBytes(Path("five.raw"), Bytes(5000, 0x5a));
  const RunResult imported = Lumo("import big-sectors.hdd five.raw --at 255");
  EXPECT_EQ(imported.exitCode, 1) << "5000 bytes need two sectors of 4096, and one is left";
  ASSERT_EQ(Lumo("import big-sectors.hdd five.raw --at 254 --quiet").exitCode, 0);
  Bytes expected(8192, 0);
  std::fill(expected.begin(), expected.begin() + 5000, 0x5a);
  const Bytes image = ReadFileBytes(Path("big-sectors.hdd") / "data.hds");
  EXPECT_EQ(Bytes(image.begin() + 254 * 4096, image.end()), expected);

  const RunResult dump = Lumo("dump big-sectors.hdd 255");
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(dump.out.rfind("000ff000  5a 5a", 0), 0u) << dump.out;
  EXPECT_TRUE(Contains(dump.out, "\n00100000\n")) << dump.out;
}

TEST_F(LumoCli, QuietSuccessSaysNothing) {
  const RunResult created = Lumo("create q.hdd --size 1M --quiet");
  EXPECT_EQ(created.exitCode, 0);
  EXPECT_EQ(created.out + created.err, "");
  WriteFileBytes(Path("one.raw"), Pattern(3, 0, 1));
  const RunResult imported = Lumo("import q.hdd one.raw -q");
  EXPECT_EQ(imported.exitCode, 0);
  EXPECT_EQ(imported.out + imported.err, "");
}

TEST_F(LumoCli, TheGivenUidReachesTheDescriptor) {
  Create("u.hdd --size 1M --quiet --uid {01234567-89AB-cdef-0123-456789abcdef}");
  const Bytes xml = ReadFileBytes(Path("u.hdd") / "DiskDescriptor.xml");
  EXPECT_TRUE(Contains(std::string(xml.begin(), xml.end()),
                       "<UID>{01234567-89ab-cdef-0123-456789abcdef}</UID>"));
}

// Refused before the first write, with the true reason: nothing changed.
TEST_F(LumoCli, WritingToAReadOnlyDiskIsRefusedAsPermissionDenied) {
  Create("ro.hdd --size 1M");
  for (const auto& entry : fs::directory_iterator(Path("ro.hdd"))) {
    lumo_test::SetReadOnly(entry.path(), true);
  }
  WriteFileBytes(Path("one.raw"), Pattern(3, 0, 1));
  const Bytes before = ReadFileBytes(Path("ro.hdd") / lumo_test::PieceName("ro.hdd", 0, kBaseGuid));
  const RunResult imported = Lumo("import ro.hdd one.raw");
  EXPECT_EQ(imported.exitCode, 1);
  EXPECT_EQ(
      imported.err.rfind("lumo import: cannot write into ro.hdd: permission denied: the image "
                         "file ",
                         0),
      0u)
      << imported.err;
  EXPECT_TRUE(Contains(imported.err, "; nothing was written")) << imported.err;
  EXPECT_FALSE(Contains(imported.err, "may be partly written")) << imported.err;
  EXPECT_TRUE(ReadFileBytes(Path("ro.hdd") / lumo_test::PieceName("ro.hdd", 0, kBaseGuid)) ==
              before);
  // Reading still works.
  EXPECT_EQ(Lumo("dump ro.hdd 0").exitCode, 0);
}

// A storage that takes no writes is found before the first request, so the
// storages before it are not written either.
TEST_F(LumoCli, AStorageWithoutWritePermissionRefusesTheWholeImport) {
  const fs::path bundle = Path("two.hdd");
  fs::create_directory(bundle);
  lumo_test::WriteFileText(bundle / "two.hdd", "");
  WriteFileBytes(bundle / "a.hds", Bytes(8 * 512, 0));
  WriteFileBytes(bundle / "b.hds", Bytes(8 * 512, 0));
  lumo_test::SetReadOnly(bundle / "b.hds", true);
  lumo_test::Descriptor descriptor;
  descriptor.diskSize = 16;
  descriptor.storages = {{0, 8, 2048, {{kBaseGuid, "Plain", "a.hds"}}},
                         {8, 16, 2048, {{kBaseGuid, "Plain", "b.hds"}}}};
  descriptor.shots = {{kBaseGuid, "{00000000-0000-0000-0000-000000000000}"}};
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", descriptor.Xml());
  WriteFileBytes(Path("all.raw"), Pattern(4, 0, 16));

  const RunResult imported = Lumo("import two.hdd all.raw");
  EXPECT_EQ(imported.exitCode, 1);
  EXPECT_TRUE(Contains(imported.err, "permission denied: the image file ")) << imported.err;
  EXPECT_TRUE(Contains(imported.err, "b.hds cannot be opened for writing; nothing was written"))
      << imported.err;
  EXPECT_EQ(ReadFileBytes(bundle / "a.hds"), Bytes(8 * 512, 0)) << "the first storage was written";
}

// An export onto one of the disk's own files (a tab-completion slip, a link
// to it) and an import from one are refused before any byte changes.
TEST_F(LumoCli, TheDisksOwnFilesAreNeitherOverwrittenNorImported) {
  Create("d.hdd --size 4M --quiet");
  const std::string image = std::string("d.hdd/d.hdd.0.") + kBaseGuid + ".hds";
  WriteFileBytes(Path("data.raw"), Pattern(8, 0, 2048));
  ASSERT_EQ(Lumo("import d.hdd data.raw --quiet").exitCode, 0);
  fs::create_symlink(Path(image), Path("link.raw"));
  fs::create_hard_link(Path(image), Path("hard.raw"));
  const Bytes before = ReadFileBytes(Path(image));
  const Bytes descriptor = ReadFileBytes(Path("d.hdd/DiskDescriptor.xml"));
  for (const std::string& command :
       {"export d.hdd " + Quote(image), std::string("export d.hdd link.raw"),
        std::string("export d.hdd hard.raw"), std::string("export d.hdd d.hdd/DiskDescriptor.xml"),
        "import d.hdd " + Quote(image), std::string("import d.hdd - < hard.raw")}) {
    SCOPED_TRACE(command);
    const RunResult result = Lumo(command);
    EXPECT_EQ(result.exitCode, 1);
    // An image of the disk named as input is a disk, not a raw image.
    EXPECT_TRUE(
        Contains(result.err, "is one of the files of the disk d.hdd; nothing was written") ||
        Contains(result.err, "is a disk (an expanding image), not a raw image"))
        << result.err;
    EXPECT_TRUE(ReadFileBytes(Path(image)) == before);
    EXPECT_TRUE(ReadFileBytes(Path("d.hdd/DiskDescriptor.xml")) == descriptor);
  }
  ASSERT_EQ(Lumo("export d.hdd out.raw --count 2048 --quiet").exitCode, 0);
  EXPECT_TRUE(ReadFileBytes(Path("out.raw")) == Pattern(8, 0, 2048));
}

TEST_F(LumoCli, CtrlCDuringPlainCreateStopsAndSaysWhatWasLeft) {
  // Far more than can be written before the signal, which comes once the
  // image file exists (so the handler is surely in place), yet within the
  // free space that lumo create insists on.
  constexpr uint64_t kSize = 16ull << 30;
  if (fs::space(dir_.path()).available < kSize + (4ull << 30)) {
    GTEST_SKIP() << "less than 20 GiB free here for a 16 GiB plain disk";
  }
  const RunResult result = RunShell(
      Quote(std::string(LUMO_EXECUTABLE)) +
          " create big.hdd --size 16G --plain & pid=$!; "
          "for i in $(seq 600); do ls big.hdd/*.hds >/dev/null 2>&1 && break; sleep 0.05; done; "
          "kill -INT $pid; wait $pid",
      dir_.path());
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_TRUE(Contains(result.err, "lumo create: cancelled by Ctrl-C")) << result.err;
  EXPECT_TRUE(Contains(result.err, "big.hdd (the inner file, empty)")) << result.err;
  EXPECT_TRUE(Contains(result.err, "no DiskDescriptor.xml was written")) << result.err;
  EXPECT_FALSE(fs::exists(Path("big.hdd") / "DiskDescriptor.xml"));
  EXPECT_EQ(CountFiles(Path("big.hdd"), ".hds"), 0u) << "the image being written is deleted";
  EXPECT_TRUE(fs::exists(Path("big.hdd") / "big.hdd"));
}

// Ctrl-C while the reading thread waits on a pipe that stays open: the
// import stops, closes the disk so that what reached it is kept, and says
// how much that was.
TEST_F(LumoCli, CtrlCDuringImportFromAPipeClosesTheDiskAndSaysWhatWasWritten) {
  Create("pipe.hdd --size 64M --quiet");
  // Nine requests of 1 MiB and a part of the next, which never fills.
  const Bytes data = Pattern(44, 0, 9 * 2048 + 600);
  WriteFileBytes(Path("data.raw"), data);
  const std::string script =
      "set -u; image=$(ls pipe.hdd/*.hds); before=$(stat -c %s \"$image\"); mkfifo in.fifo; " +
      Quote(std::string(LUMO_EXECUTABLE)) +
      " import pipe.hdd - --quiet < in.fifo 2> err.txt & pid=$!; "
      "exec 3> in.fifo; cat data.raw >&3; "
      // The nine requests have reached the image once it has grown by 9 MiB.
      "for i in $(seq 400); do [ $(stat -c %s \"$image\") -ge $((before + 9437184)) ] && break; "
      "sleep 0.025; done; "
      // A lumo that ignored the signal is ended by the watchdog instead.
      "kill -INT $pid; (sleep 20; kill -KILL $pid) 2>/dev/null & dog=$!; "
      "wait $pid; echo \"exit $?\"; kill $dog 2>/dev/null; exec 3>&-";
  const RunResult run = RunShell(script, dir_.path());
  const std::string err = ReadText(Path("err.txt"));
  EXPECT_TRUE(Contains(run.out, "exit 1")) << run.out << run.err;
  EXPECT_TRUE(Contains(err, "interrupted by Ctrl-C; 18432 sectors from sector 0 were written"))
      << err;

  EXPECT_EQ(Lumo("check pipe.hdd").exitCode, 0) << "the disk was closed cleanly";
  ASSERT_EQ(Lumo("export pipe.hdd back.raw --count 19032 --quiet").exitCode, 0);
  Bytes expected(data.begin(), data.begin() + 9 * 1048576);
  expected.resize(data.size(), 0);
  EXPECT_EQ(ReadFileBytes(Path("back.raw")), expected);
}

// A producer that the same Ctrl-C ends closes the pipe: whichever the
// import sees first, the stop or the end of its input, it ends as
// interrupted, never as a success.
TEST_F(LumoCli, CtrlCThatAlsoEndsTheInputIsNoSuccess) {
  Create("pipe.hdd --size 64M --quiet");
  // More than a pipe holds, so that lumo is reading when the signal comes.
  WriteFileBytes(Path("data.raw"), Pattern(45, 0, 4 * 2048));
  const std::string script = "mkfifo in.fifo; " + Quote(std::string(LUMO_EXECUTABLE)) +
                             " import pipe.hdd - --quiet < in.fifo 2> err.txt & pid=$!; "
                             "(sleep 20; kill -KILL $pid) 2>/dev/null & dog=$!; "
                             "{ cat data.raw; kill -INT $pid; } > in.fifo; "
                             "wait $pid; echo \"exit $?\"; kill $dog 2>/dev/null";
  const RunResult run = RunShell(script, dir_.path());
  const std::string err = ReadText(Path("err.txt"));
  EXPECT_TRUE(Contains(run.out, "exit 1")) << run.out << run.err << err;
  EXPECT_TRUE(Contains(err, "interrupted by Ctrl-C")) << err;
  EXPECT_EQ(Lumo("check pipe.hdd").exitCode, 0) << "the disk was closed cleanly";
}

// An export over a longer file that holds data everywhere: the file becomes
// exactly the disk, its zeros holes, its length the disk's even though it
// ends in one. --sync changes nothing of that.
TEST_F(LumoCli, ExportOverALongerFileLeavesExactlyTheDisk) {
  Create("holes.hdd --size 8M --quiet");
  Bytes disk(8 * 1048576, 0);
  const Bytes head = Pattern(45, 0, 256);  // 128 KiB at the start, the rest zeros
  std::copy(head.begin(), head.end(), disk.begin());
  WriteFileBytes(Path("head.raw"), head);
  ASSERT_EQ(Lumo("import holes.hdd head.raw --quiet").exitCode, 0);
  for (const char* sync : {"", " --sync"}) {
    SCOPED_TRACE(sync);
    WriteFileBytes(Path("out.raw"), Bytes(24 * 1048576, 0xFF));
    const RunResult exported = Lumo(std::string("export holes.hdd out.raw --quiet") + sync);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(ReadFileBytes(Path("out.raw")), disk);
    EXPECT_LT(AllocatedBytes(Path("out.raw")), 1u << 20) << "the zeros are holes";
  }
}

// A disk larger than one window of its map, with data in two places: what
// no image stores becomes holes in a file, and zeros on a pipe.
TEST_F(LumoCli, ExportLeavesWhatIsNotStoredAsHolesAndPipesItAsZeros) {
  Create("sparse.hdd --size 72M --quiet");
  const Bytes first = Pattern(46, 2048, 2048);
  const Bytes second = Pattern(47, 70 * 2048 + 5, 100);
  WriteFileBytes(Path("first.raw"), first);
  WriteFileBytes(Path("second.raw"), second);
  ASSERT_EQ(Lumo("import sparse.hdd first.raw --at 2048 --quiet").exitCode, 0);
  ASSERT_EQ(Lumo("import sparse.hdd second.raw --at " + std::to_string(70 * 2048 + 5) + " --quiet")
                .exitCode,
            0);
  Bytes expected(72u << 20, 0);
  std::copy(first.begin(), first.end(), expected.begin() + (1u << 20));
  std::copy(second.begin(), second.end(), expected.begin() + (70u << 20) + 5 * 512);

  const RunResult exported = Lumo("export sparse.hdd out.raw --quiet");
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(ReadFileBytes(Path("out.raw")), expected);
  EXPECT_LT(AllocatedBytes(Path("out.raw")), 3u << 20) << "the unstored blocks are holes";
  const RunResult piped = RunShell(
      Quote(std::string(LUMO_EXECUTABLE)) + " export sparse.hdd - --quiet | cat > piped.raw",
      dir_.path());
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(ReadFileBytes(Path("piped.raw")), expected);
}

// An image whose table stops short of its size: the map cannot be made, so
// the export reads everything, as it would without one, and fails where
// the reads do.
TEST_F(LumoCli, ExportWithoutAMapReadsAllAndFailsWhereReadsFail) {
  lumo_test::ExpandingImage image;
  image.totalSectors = 8192;
  image.batEntries = 2;
  image.blocks = {{0, Pattern(48, 0, 2048)}};
  WriteFileBytes(Path("short.hds"), image.Build());
  const RunResult exported = Lumo("export short.hds out.raw --quiet");
  EXPECT_EQ(exported.exitCode, 1);
  EXPECT_TRUE(Contains(exported.err, "reading sectors 4096 to 6143 of short.hds failed"))
      << exported.err;
  EXPECT_TRUE(Contains(exported.err, "out.raw is incomplete (4096 of 8192 sectors written)"))
      << exported.err;
  // What was written reads back; an incomplete file gets no length set, so
  // it ends with the last data.
  Bytes written = ReadFileBytes(Path("out.raw"));
  EXPECT_LE(written.size(), 4096u * 512);
  written.resize(4096 * 512, 0);
  Bytes expected = Pattern(48, 0, 2048);
  expected.resize(4096 * 512, 0);
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace lumo_cli_test
