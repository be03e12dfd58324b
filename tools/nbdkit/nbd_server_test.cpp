// The plugin under real nbdkit, reached by real NBD clients (nbdinfo,
// nbdcopy, nbdsh, qemu-img) on unix sockets in a temporary folder, and lumo
// serve as a user runs it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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
const char kNullGuid[] = "{00000000-0000-0000-0000-000000000000}";

// nbdsh is a Python program that needs the system's own interpreter.
const char kNbdsh[] = "PATH=/usr/bin:$PATH nbdsh";

class NbdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nbdkit", "nbdinfo", "nbdcopy", "nbdsh", "qemu-img"}) {
      if (RunShell(std::string("command -v ") + tool, dir_.path()).exitCode != 0) {
        GTEST_SKIP() << "nbdkit not found: the NBD server tests need " << tool
                     << " (Debian packages nbdkit, libnbd-bin, python3-libnbd, qemu-utils)";
      }
    }
  }
  void TearDown() override {
    if (background_ > 0) {
      kill(background_, SIGTERM);
      WaitGone(background_);
    }
  }

  RunResult Run(const std::string& command) { return RunShell(command, dir_.path()); }
  void Must(const std::string& command) {
    const RunResult result = Run(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  }
  std::string Lumo() const { return Quote(std::string(LUMO_EXECUTABLE)); }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  // nbdkit serving `disk` on a private socket while `client` runs with $uri.
  std::string Serve(const std::string& disk, const std::string& client,
                    const std::string& options = "") const {
    return "nbdkit -U - " + options + " " + Quote(std::string(LUMO_NBDKIT_PLUGIN)) + " " +
           Quote(disk) + " --run " + Quote(client);
  }
  RunResult Info(const std::string& disk, const std::string& options = "") {
    return Run(Serve(disk, "nbdinfo \"$uri\"", options));
  }

  // A server left running in the background on socket `name`, the plugin
  // given `parameters` after the disk; its process id, once it accepts
  // connections.
  pid_t StartBackground(const std::string& disk, const std::string& name,
                        const std::string& parameters = "") {
    const fs::path pid = Path(name + ".pid");
    Must("nbdkit -U " + Quote(Path(name)) + " -P " + Quote(pid) + " " +
         Quote(std::string(LUMO_NBDKIT_PLUGIN)) + " " + Quote(disk) + " " + parameters);
    for (int i = 0; i < 200 && !fs::exists(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(pid);
    pid_t id = 0;
    in >> id;
    EXPECT_GT(id, 0) << "the background server did not start";
    background_ = id;
    return id;
  }
  std::string UriOf(const std::string& name) const {
    return "nbd+unix:///?socket=" + Path(name).string();
  }
  void Stop(pid_t id) {
    kill(id, SIGTERM);
    WaitGone(id);
    if (id == background_) background_ = 0;
  }
  static void WaitGone(pid_t id) {
    for (int i = 0; i < 400 && kill(id, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  void ExpectQemuCheckClean(const std::string& bundle) {
    for (const auto& entry : fs::directory_iterator(Path(bundle))) {
      if (entry.path().extension() != ".hds") continue;
      const RunResult check = Run("qemu-img check -f parallels " + Quote(entry.path()));
      EXPECT_EQ(check.exitCode, 0) << entry.path() << "\n" << check.out << check.err;
    }
  }

  lumo_test::TempDir dir_;
  pid_t background_ = 0;
};

// A chain base -> child in one storage of 4096 sectors: the base holds
// blocks 0 and 1, the child blocks 1 and 3 (block 2 is held by neither).
void WriteChain(const fs::path& bundle) {
  fs::create_directories(bundle);
  const std::string base = lumo_test::PieceName("disk1.hdd", 0, kBaseGuid);
  const std::string child = lumo_test::PieceName("disk1.hdd", 0, lumo_test::kGuidA);
  lumo_test::ExpandingImage image;
  image.totalSectors = 8192;
  image.blocks = {{0, Pattern(1, 0, 2048)}, {1, Pattern(2, 2048, 2048)}};
  WriteFileBytes(bundle / base, image.Build());
  image.blocks = {{1, Pattern(3, 2048, 2048)}, {3, Pattern(4, 6144, 2048)}};
  WriteFileBytes(bundle / child, image.Build());
  lumo_test::Descriptor d;
  d.diskSize = 8192;
  d.storages = {
      {0, 8192, 2048, {{kBaseGuid, "Compressed", base}, {lumo_test::kGuidA, "Compressed", child}}}};
  d.shots = {{kBaseGuid, kNullGuid}, {lumo_test::kGuidA, kBaseGuid}};
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  WriteFileBytes(bundle / "disk1.hdd", {});
}

// Extents as nbdinfo --map prints them: offset, length, kind.
struct Extent {
  uint64_t offset;
  uint64_t length;
  std::string kind;
  bool operator==(const Extent& o) const {
    return offset == o.offset && length == o.length && kind == o.kind;
  }
};
std::vector<Extent> ParseMap(const std::string& text) {
  std::vector<Extent> extents;
  std::istringstream lines(text);
  Extent extent;
  int type = 0;
  while (lines >> extent.offset >> extent.length >> type >> extent.kind) extents.push_back(extent);
  return extents;
}

TEST_F(NbdServer, SplitDiskReadsAsLumoExportsItAcrossTheStorageBoundary) {
  Must(Lumo() + " create split.hdd --size " + std::to_string(kPiece + 4096) + "s --split --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(5, 0, 6000));
  Must(Lumo() + " import split.hdd data.raw --at " + std::to_string(kPiece - 3000) + " --quiet");

  const RunResult size = Run(Serve("split.hdd", "nbdinfo --size \"$uri\""));
  ASSERT_EQ(size.exitCode, 0) << size.err;
  EXPECT_EQ(size.out, std::to_string((kPiece + 4096) * 512) + "\n");
  Must(Serve("split.hdd", "nbdcopy \"$uri\" served.raw"));
  Must(Lumo() + " export split.hdd exported.raw --quiet");
  EXPECT_TRUE(SameContent(Path("served.raw"), Path("exported.raw")));
}

TEST_F(NbdServer, ChainServesEachSnapshotAsLumoExportsIt) {
  WriteChain(Path("chain.hdd"));
  const std::string base = "chain.hdd/" + lumo_test::PieceName("disk1.hdd", 0, kBaseGuid);
  struct Case {
    std::string disk;
    const char* options;
  } cases[] = {{"chain.hdd", ""}, {base, "-r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    Must(Serve(c.disk, "nbdcopy \"$uri\" served.raw", c.options));
    Must(Lumo() + " export " + Quote(c.disk) + " exported.raw --quiet");
    EXPECT_TRUE(SameContent(Path("served.raw"), Path("exported.raw")));
  }
  // The two differ where the child wrote: the older snapshot really is older.
  Must(Lumo() + " export chain.hdd top.raw --quiet");
  EXPECT_FALSE(SameContent(Path("top.raw"), Path("exported.raw")));
}

TEST_F(NbdServer, DisksThatMustNotBeWrittenAreOfferedReadOnly) {
  WriteChain(Path("chain.hdd"));
  const std::string base = "chain.hdd/" + lumo_test::PieceName("disk1.hdd", 0, kBaseGuid);
  lumo_test::ExpandingImage image;
  image.totalSectors = 4096;
  WriteFileBytes(Path("lone.hds"), image.Build());
  WriteFileBytes(Path("locked.hds"), image.Build());
  lumo_test::SetReadOnly(Path("locked.hds"), true);
  image.inUse = 0x746F6E59;  // "Ynot"
  WriteFileBytes(Path("in-use.hds"), image.Build());
  // A header that names a format extension: its bitmaps would go stale.
  image.inUse = 0;
  image.magic = "WithouFreSpacExt";
  image.extensionOffset = 2048;
  WriteFileBytes(Path("extension.hds"), image.Build());

  const struct {
    std::string disk;
    bool readOnly;
  } cases[] = {{"chain.hdd", false}, {base, true},  // the child's reads would change
               {"lone.hds", false},  {"in-use.hds", true},
               {"locked.hds", true}, {"extension.hds", true}};  // its bitmaps would go stale
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    const RunResult info = Info(c.disk);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(c.readOnly ? "is_read_only: true" : "is_read_only: false"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("block_size_maximum: 33554432"), std::string::npos) << info.out;
  }
  // A write to such a disk reaches the client as a refusal.
  const RunResult write =
      Run(Serve(base, std::string(kNbdsh) + " -u \"$uri\" -c 'h.pwrite(b\"x\" * 512, 0)'"));
  EXPECT_NE(write.exitCode, 0);
}

TEST_F(NbdServer, WritesOfAnyAlignmentReadBack) {
  Must(Lumo() + " create w.hdd --size 8M --quiet");
  const Bytes source = Pattern(6, 0, 12000);
  WriteFileBytes(Path("source.raw"), source);
  Must(Serve("w.hdd", "nbdcopy source.raw \"$uri\""));
  Bytes expected = source;
  expected.resize(8 << 20, 0);

  // Pieces that start and end inside sectors, inside one sector, and across
  // a block boundary, written by a client that sends them as they are.
  const struct {
    uint64_t offset;
    uint32_t length;
    uint8_t byte;
  } writes[] = {{1000, 3000, 0xA1},
                {4100, 7, 0xB2},
                {(1 << 20) - 300, 900, 0xC3},
                {(7 << 20) + 511, 2, 0xD4}};
  // libnbd would otherwise keep requests to the server's minimum block size.
  std::string script = "h.set_strict_mode(h.get_strict_mode() & ~nbd.STRICT_ALIGN)\n";
  for (const auto& w : writes) {
    script += "h.pwrite(bytes([" + std::to_string(w.byte) + "]) * " + std::to_string(w.length) +
              ", " + std::to_string(w.offset) + ")\n";
    script += "assert h.pread(" + std::to_string(w.length) + ", " + std::to_string(w.offset) +
              ") == bytes([" + std::to_string(w.byte) + "]) * " + std::to_string(w.length) + "\n";
    std::fill_n(expected.begin() + w.offset, w.length, w.byte);
  }
  lumo_test::WriteFileText(Path("writes.py"), script);
  Must(Serve("w.hdd", std::string(kNbdsh) + " -u \"$uri\" -c \"exec(open('writes.py').read())\""));

  Must(Lumo() + " export w.hdd exported.raw --quiet");
  EXPECT_EQ(ReadFileBytes(Path("exported.raw")), expected);
  ExpectQemuCheckClean("w.hdd");
}

TEST_F(NbdServer, MapShowsHolesWhereNoImageOfTheChainHoldsABlock) {
  WriteChain(Path("chain.hdd"));
  const RunResult map = Run(Serve("chain.hdd", "nbdinfo --map \"$uri\""));
  ASSERT_EQ(map.exitCode, 0) << map.err;
  const std::vector<Extent> expected = {
      {0, 2 << 20, "data"}, {2 << 20, 1 << 20, "hole,zero"}, {3 << 20, 1 << 20, "data"}};
  EXPECT_EQ(ParseMap(map.out), expected) << map.out;
}

// qemu-img asks for the first extent only, at each extent's end in turn:
// each answer holds that extent whole, however long.
TEST_F(NbdServer, FirstExtentOnlyAnswersHoldTheWholeExtent) {
  Must(Lumo() + " create long.hdd --size 64M --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(9, 0, 2048));
  Must(Lumo() + " import long.hdd data.raw --quiet");
  Must(Lumo() + " import long.hdd data.raw --at " + std::to_string(41 * 2048) + " --quiet");
  lumo_test::WriteFileText(Path("first.py"),
                           "for at in [0, 1, 2, 41, 42, 63]:\n"
                           "    got = []\n"
                           "    h.block_status(h.get_size() - (at << 20), at << 20,\n"
                           "                   lambda c, o, e, err: got.append(e[:2]),\n"
                           "                   nbd.CMD_FLAG_REQ_ONE)\n"
                           "    print(at, got[0][0] >> 20, got[0][1])\n");
  const RunResult first = Run(Serve(
      "long.hdd",
      std::string(kNbdsh) + " --base-allocation -u \"$uri\" -c \"exec(open('first.py').read())\""));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // MiB at, MiB long, flags (3: hole and zero).
  EXPECT_EQ(first.out, "0 1 0\n1 40 3\n2 39 3\n41 1 0\n42 22 3\n63 1 3\n");
}

TEST_F(NbdServer, QemuImgFillsANewBundleFromQcow2) {
  Bytes source = Pattern(7, 0, 4096);
  source.resize(6 << 20, 0);
  const Bytes tail = Pattern(8, 12288, 2048);
  source.insert(source.end(), tail.begin(), tail.end());
  WriteFileBytes(Path("source.raw"), source);
  Must("qemu-img convert -f raw -O qcow2 source.raw source.qcow2");
  Must(Lumo() + " create new.hdd --size 8M --quiet");

  Must(Lumo() + " serve new.hdd --run 'qemu-img convert -n -O raw source.qcow2 \"$uri\"'");
  Must(Lumo() + " serve new.hdd --read-only --run 'qemu-img compare -f raw \"$uri\" source.qcow2'");
  ExpectQemuCheckClean("new.hdd");
}

TEST_F(NbdServer, KilledAfterAFlushKeepsWhatWasFlushed) {
  Must(Lumo() + " create k.hdd --size 8M --quiet");
  const pid_t server = StartBackground("k.hdd", "k.sock");
  ASSERT_GT(server, 0);
  // New blocks: their table entries reach the image only through the flush.
  lumo_test::WriteFileText(Path("flush.py"),
                           "h.pwrite(b'\\x5a' * 1048576, 1048576)\n"
                           "h.pwrite(b'\\xa5' * 4096, 5242880)\n"
                           "h.flush()\n");
  Must(std::string(kNbdsh) + " -u " + Quote(UriOf("k.sock")) +
       " -c \"exec(open('flush.py').read())\"");
  kill(server, SIGKILL);
  WaitGone(server);
  background_ = 0;

  Bytes expected(8 << 20, 0);
  std::fill_n(expected.begin() + (1 << 20), 1 << 20, 0x5a);
  std::fill_n(expected.begin() + (5 << 20), 4096, 0xa5);
  Must(Lumo() + " export k.hdd exported.raw --quiet");
  EXPECT_EQ(ReadFileBytes(Path("exported.raw")), expected);
  ExpectQemuCheckClean("k.hdd");
}

// While one server holds the disk, a second one stops at start, before any
// client is run, saying the disk is in use and giving the library's code;
// lumo import is refused too. A client's flush does not give the disk up.
// Once the server stops, the disk opens again.
TEST_F(NbdServer, ADiskBeingServedIsRefusedToOthersUntilTheServerStops) {
  Must(Lumo() + " create u.hdd --size 4M --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(11, 0, 8));
  const pid_t server = StartBackground("u.hdd", "u.sock");
  ASSERT_GT(server, 0);
  auto expectRefused = [&] {
    const RunResult second = Run(Serve("u.hdd", "echo client ran"));
    EXPECT_NE(second.exitCode, 0);
    EXPECT_EQ(second.out.find("client ran"), std::string::npos) << "refused only once serving";
    EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("system error 32"), std::string::npos) << second.err;
    const RunResult import = Run(Lumo() + " import u.hdd data.raw --quiet");
    EXPECT_NE(import.exitCode, 0);
    EXPECT_NE(import.err.find("in use"), std::string::npos) << import.err;
  };
  {
    SCOPED_TRACE("before a flush");
    expectRefused();
  }
  Must(std::string(kNbdsh) + " -u " + Quote(UriOf("u.sock")) +
       " -c 'h.pwrite(b\"\\x77\" * 4096, 8192); h.flush()'");
  {
    SCOPED_TRACE("after a flush");
    expectRefused();
  }
  Stop(server);

  Must(Lumo() + " import u.hdd data.raw --quiet");
  Must(Serve("u.hdd", "nbdcopy \"$uri\" served.raw"));
  Bytes expected = Pattern(11, 0, 8);
  expected.resize(4 << 20, 0);
  std::fill_n(expected.begin() + 8192, 4096, 0x77);
  EXPECT_EQ(ReadFileBytes(Path("served.raw")), expected);
}

// Servers that only read open the disk for reading alone: another reading
// server and lumo export share it, while no writer gets in.
TEST_F(NbdServer, ReadOnlyServersShareTheDisk) {
  WriteChain(Path("chain.hdd"));
  Must(Lumo() + " export chain.hdd exported.raw --quiet");
  const pid_t reader = StartBackground("chain.hdd", "r.sock", "readonly=true");
  ASSERT_GT(reader, 0);
  const RunResult info = Run("nbdinfo " + Quote(UriOf("r.sock")));
  EXPECT_NE(info.out.find("is_read_only: true"), std::string::npos) << info.out;

  Must(Lumo() + " serve chain.hdd --read-only --run 'nbdcopy \"$uri\" second.raw'");
  EXPECT_TRUE(SameContent(Path("second.raw"), Path("exported.raw")));
  Must("nbdcopy " + Quote(UriOf("r.sock")) + " first.raw");
  EXPECT_TRUE(SameContent(Path("first.raw"), Path("exported.raw")));
  Must(Lumo() + " export chain.hdd beside.raw --quiet");
  EXPECT_TRUE(SameContent(Path("beside.raw"), Path("exported.raw")));

  // Other readers share it too; qemu-img with its own locks among them.
  Must(Lumo() + " info chain.hdd");
  Must("qemu-img info " +
       Quote(Path("chain.hdd/" + lumo_test::PieceName("disk1.hdd", 0, lumo_test::kGuidA))));

  // A writer beside the reader is refused at start, never served read-only.
  WriteFileBytes(Path("data.raw"), Pattern(12, 0, 8));
  const std::string held = "is in use by another program (it holds the disk for reading)";
  const RunResult writer = Info("chain.hdd");
  EXPECT_NE(writer.exitCode, 0);
  EXPECT_EQ(writer.out.find("is_read_only"), std::string::npos) << writer.out;
  EXPECT_NE(writer.err.find(held), std::string::npos) << writer.err;
  const RunResult import = Run(Lumo() + " import chain.hdd data.raw --quiet");
  EXPECT_NE(import.exitCode, 0);
  EXPECT_NE(import.err.find(held), std::string::npos) << import.err;
  Stop(reader);
  Must(Lumo() + " export chain.hdd after.raw --quiet");
  EXPECT_TRUE(SameContent(Path("after.raw"), Path("exported.raw")));
}

// What a flush asks of the system, seen from outside: the new block's data
// is made durable before the header and table that point at it are
// written, and they are made durable before the flush is answered.
TEST_F(NbdServer, FlushMakesDataDurableBeforeTheTableThatPointsAtIt) {
  if (Run("command -v strace").exitCode != 0) GTEST_SKIP() << "strace not found";
  Must(Lumo() + " create d.hdd --size 8M --quiet");
  const std::string client =
      std::string(kNbdsh) + " -u \"$uri\" -c 'h.pwrite(b\"z\" * 1048576, 1048576); h.flush()'";
  Must("strace -f -y -qq -s0 -e trace=pwrite64,fdatasync -o trace.txt " + Serve("d.hdd", client));

  // The image's events in order: 'd' data written, 'm' header or table
  // written (offsets 0 and 64), 's' synced.
  std::string events;
  std::ifstream trace(Path("trace.txt"));
  const std::regex write(R"(pwrite64\(\d+<[^>]*\.hds>, [^,]*, \d+, (\d+)\))");
  const std::regex sync(R"(fdatasync\(\d+<[^>]*\.hds>\))");
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (std::regex_search(line, match, write)) {
      events += (match[1] == "0" || match[1] == "64") ? 'm' : 'd';
    } else if (std::regex_search(line, sync)) {
      events += 's';
    }
  }
  const size_t firstTable = events.find('m');
  ASSERT_NE(firstTable, std::string::npos) << events;
  const size_t before = events.find_last_of("ds", firstTable);
  ASSERT_NE(before, std::string::npos) << events;
  EXPECT_EQ(events[before], 's') << events;
  EXPECT_NE(events.find('s', firstTable), std::string::npos) << events;
}

TEST_F(NbdServer, FileSystemWrittenThroughTheServerChecksClean) {
  if (Run("command -v mke2fs && command -v e2fsck && command -v debugfs").exitCode != 0) {
    GTEST_SKIP() << "e2fsprogs not found";
  }
  fs::create_directories(Path("tree/sub"));
  WriteFileBytes(Path("tree/sub/file.bin"), Pattern(9, 0, 300));
  lumo_test::WriteFileText(Path("tree/notes.txt"), "served\n");
  Must("mke2fs -q -t ext2 -d tree fs.img 16M");
  Must(Lumo() + " create fs.hdd --size 16M --quiet");
  Must(Serve("fs.hdd", "nbdcopy fs.img \"$uri\""));

  Must(Lumo() + " export fs.hdd exported.img --quiet");
  Must("e2fsck -fn exported.img");
  Must(Serve("fs.hdd", "nbdcopy \"$uri\" served.img", "-r"));
  Must("debugfs -R 'dump /sub/file.bin back.bin' served.img");
  EXPECT_EQ(ReadFileBytes(Path("back.bin")), ReadFileBytes(Path("tree/sub/file.bin")));
}

TEST_F(NbdServer, LumoServeGivesTheDisksBytesAndStopsOnSigterm) {
  Must(Lumo() + " create s.hdd --size 4M --quiet");
  WriteFileBytes(Path("data.raw"), Pattern(10, 0, 3000));
  Must(Lumo() + " import s.hdd data.raw --quiet");
  Must(Lumo() + " serve s.hdd --run 'nbdcopy \"$uri\" out.raw'");
  Must(Lumo() + " export s.hdd exported.raw --quiet");
  EXPECT_TRUE(SameContent(Path("out.raw"), Path("exported.raw")));
  EXPECT_EQ(Run(Lumo() + " serve s.hdd --run 'exit 3'").exitCode, 3);

  // Serving until told to stop: the URI on standard output, then SIGTERM.
  const RunResult served = Run(Lumo() +
                               " serve s.hdd --socket s.sock > uri.txt & lumo=$!; "
                               "for i in $(seq 100); do [ -s uri.txt ] && break; sleep 0.05; done; "
                               "nbdinfo --size \"$(cat uri.txt)\"; kill -TERM $lumo; wait $lumo");
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(served.out, std::to_string(4 << 20) + "\n");
  std::ifstream uri(Path("uri.txt"));
  std::string line;
  std::getline(uri, line);
  EXPECT_EQ(line, "nbd+unix:///?socket=" + Path("s.sock").string());
}

TEST_F(NbdServer, LumoServeSaysWhatIsMissing) {
  Must(Lumo() + " create m.hdd --size 4M --quiet");
  const RunResult noNbdkit = Run("PATH=/nonexistent " + Lumo() + " serve m.hdd --run true");
  EXPECT_EQ(noNbdkit.exitCode, 1);
  EXPECT_NE(noNbdkit.err.find("nbdkit is not installed"), std::string::npos) << noNbdkit.err;
  const RunResult both = Run(Lumo() + " serve m.hdd --socket a --port 1");
  EXPECT_EQ(both.exitCode, 2) << both.err;
}

// Bytes the file system holds for the bundle's image files.
uint64_t ImageSpace(const fs::path& bundle) {
  uint64_t space = 0;
  for (const auto& entry : fs::directory_iterator(bundle)) {
    struct stat st;
    if (entry.path().extension() == ".hds" && stat(entry.path().c_str(), &st) == 0) {
      space += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  }
  return space;
}

constexpr uint64_t kMiB = 1 << 20;

// A full disk, trimmed by a client: every whole block in a trimmed range
// comes back as space and reads as zeros, the rest as written; then a
// sparse source copied over it with --allocated leaves only its data.
TEST_F(NbdServer, TrimsGiveSpaceBackAndEveryByteReadsAsExpected) {
  Must(Lumo() + " create t.hdd --size 8M --quiet");
  Bytes mirror = Pattern(21, 0, 16384);
  WriteFileBytes(Path("full.raw"), mirror);
  Must(Serve("t.hdd", "nbdcopy full.raw \"$uri\""));
  const uint64_t full = ImageSpace(Path("t.hdd"));
  ASSERT_GE(full, 8 * kMiB);

  const RunResult info = Info("t.hdd");
  for (const char* can : {"can_trim: true", "can_zero: true", "can_fast_zero: true"}) {
    EXPECT_NE(info.out.find(can), std::string::npos) << info.out;
  }
  const RunResult readOnly = Info("t.hdd", "-r");
  for (const char* can : {"can_trim: false", "can_zero: false", "can_fast_zero: false"}) {
    EXPECT_NE(readOnly.out.find(can), std::string::npos) << readOnly.out;
  }

  // Blocks 1 and 2 whole; from inside block 4 to the end of block 6, which
  // frees 5 and 6 and leaves block 4; and the last block, which ends the
  // file.
  const struct {
    uint64_t offset;
    uint64_t length;
  } trims[] = {{kMiB, 2 * kMiB}, {4 * kMiB + 4096, 3 * kMiB - 4096}, {7 * kMiB, kMiB}};
  std::string script;
  for (const auto& t : trims) {
    script += "h.trim(" + std::to_string(t.length) + ", " + std::to_string(t.offset) + ")\n";
  }
  script += "h.flush()\n";
  for (uint32_t block : {1u, 2u, 5u, 6u, 7u}) {
    std::fill_n(mirror.begin() + block * kMiB, kMiB, 0);
  }
  lumo_test::WriteFileText(Path("trims.py"), script);
  Must(Serve("t.hdd", std::string(kNbdsh) + " -u \"$uri\" -c \"exec(open('trims.py').read())\""));
  Must(Lumo() + " export t.hdd exported.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("exported.raw")) == mirror);
  EXPECT_LE(ImageSpace(Path("t.hdd")), full - 5 * kMiB + 64 * 1024);  // the file system rounds
  ExpectQemuCheckClean("t.hdd");
  Must(Lumo() + " check t.hdd");

  // A sparse source with data in blocks 0 and 3 only (from full.raw),
  // copied over the disk made full again: --allocated asks for no holes, so
  // the blocks stay and are written with zeros; a plain copy zeros with
  // trimming allowed, so they go.
  Must(
      "truncate -s 8M sparse.raw && "
      "dd if=full.raw of=sparse.raw bs=1M count=1 conv=notrunc status=none && "
      "dd if=full.raw of=sparse.raw bs=1M skip=3 seek=3 count=1 conv=notrunc status=none");
  Bytes sparse(8 * kMiB, 0);
  const Bytes written = ReadFileBytes(Path("full.raw"));
  std::copy_n(written.begin(), kMiB, sparse.begin());
  std::copy_n(written.begin() + 3 * kMiB, kMiB, sparse.begin() + 3 * kMiB);
  Must(Serve("t.hdd", "nbdcopy full.raw \"$uri\""));
  const uint64_t refilled = ImageSpace(Path("t.hdd"));
  Must(Serve("t.hdd", "nbdcopy --allocated sparse.raw \"$uri\""));
  Must(Lumo() + " export t.hdd allocated.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("allocated.raw")) == sparse);
  EXPECT_EQ(ImageSpace(Path("t.hdd")), refilled);
  Must(Serve("t.hdd", "nbdcopy full.raw \"$uri\""));
  Must(Serve("t.hdd", "nbdcopy sparse.raw \"$uri\""));
  Must(Lumo() + " export t.hdd copied.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("copied.raw")) == sparse);
  // The data area and the two blocks of data, and nothing else.
  EXPECT_LE(ImageSpace(Path("t.hdd")), 3 * kMiB + 64 * 1024);
  ExpectQemuCheckClean("t.hdd");
  // Compaction closes the holes: the file then ends after those blocks.
  Must(Lumo() + " compact t.hdd");
  EXPECT_EQ(fs::file_size(Path("t.hdd") / lumo_test::PieceName("t.hdd", 0, kBaseGuid)), 3 * kMiB);
  Must(Lumo() + " export t.hdd compacted.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("compacted.raw")) == sparse);
  ExpectQemuCheckClean("t.hdd");
}

// In a chain, a trim frees only what the child alone holds: the base's
// data under the child's block stays hidden, and the base is untouched.
// Zeros are written or freed as the request allows, and a fast zero that
// would write is refused with ENOTSUP, changing nothing.
TEST_F(NbdServer, TrimAndZeroOverAChainKeepTheOlderSnapshotsData) {
  WriteChain(Path("chain.hdd"));
  const fs::path base = Path("chain.hdd/" + lumo_test::PieceName("disk1.hdd", 0, kBaseGuid));
  const fs::path child =
      Path("chain.hdd/" + lumo_test::PieceName("disk1.hdd", 0, lumo_test::kGuidA));
  const Bytes baseBytes = ReadFileBytes(base);
  const uint64_t childSize = fs::file_size(child);
  lumo_test::WriteFileText(Path("chain.py"),
                           "import errno\n"
                           "h.set_strict_mode(h.get_strict_mode() & ~nbd.STRICT_ALIGN)\n"
                           "h.trim(4 * 1048576, 0)\n"
                           "def refused(count, offset, flags):\n"
                           "    try:\n"
                           "        h.zero(count, offset, flags | nbd.CMD_FLAG_FAST_ZERO)\n"
                           "    except nbd.Error as e:\n"
                           "        assert e.errnum == errno.ENOTSUP, e\n"
                           "        return True\n"
                           "    return False\n"
                           // The base holds block 0, the child block 1: both need writes.
                           "assert refused(1048576, 0, 0)\n"
                           "assert refused(1048576, 1048576, 0)\n"
                           "assert refused(512, 1048576 + 512, 0)\n"
                           // Nobody holds blocks 2 and 3 now: nothing to write.
                           "h.zero(2 * 1048576, 2 * 1048576, nbd.CMD_FLAG_FAST_ZERO)\n"
                           "h.zero(100, 2 * 1048576 + 7, nbd.CMD_FLAG_FAST_ZERO)\n"
                           "h.flush()\n");
  Must(Serve("chain.hdd",
             std::string(kNbdsh) + " -u \"$uri\" -c \"exec(open('chain.py').read())\""));
  Bytes expected = Pattern(1, 0, 2048);
  const Bytes childBlock = Pattern(3, 2048, 2048);
  expected.insert(expected.end(), childBlock.begin(), childBlock.end());
  expected.resize(4 * kMiB, 0);
  Must(Lumo() + " export chain.hdd exported.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("exported.raw")) == expected);
  EXPECT_EQ(fs::file_size(child), childSize - kMiB) << "block 3 ended the child's file";
  EXPECT_TRUE(ReadFileBytes(base) == baseBytes);

  // Zeros over the base's block must be written into the child, with or
  // without may-trim; over the child's own block 1, in place.
  Must(Serve("chain.hdd", std::string(kNbdsh) +
                              " -u \"$uri\" -c 'h.zero(1048576, 0); "
                              "h.zero(4096, 1048576 + 8192, nbd.CMD_FLAG_NO_HOLE); h.flush()'"));
  std::fill_n(expected.begin(), kMiB, 0);
  std::fill_n(expected.begin() + kMiB + 8192, 4096, 0);
  Must(Lumo() + " export chain.hdd zeroed.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("zeroed.raw")) == expected);
  EXPECT_EQ(fs::file_size(child), childSize);
  EXPECT_TRUE(ReadFileBytes(base) == baseBytes);
  ExpectQemuCheckClean("chain.hdd");
}

// --discard=ignore: a trim is taken and changes nothing.
TEST_F(NbdServer, LumoServeWithDiscardIgnoreKeepsEveryBlock) {
  Must(Lumo() + " create i.hdd --size 4M --quiet");
  const Bytes full = Pattern(23, 0, 8192);
  WriteFileBytes(Path("full.raw"), full);
  Must(Serve("i.hdd", "nbdcopy full.raw \"$uri\""));
  const uint64_t space = ImageSpace(Path("i.hdd"));
  const std::string trim =
      std::string(kNbdsh) + " -u \"$uri\" -c \"h.trim(4 * 1048576, 0); h.flush()\"";
  Must(Lumo() + " serve i.hdd --discard=ignore --run " + Quote(trim));
  Must(Lumo() + " export i.hdd kept.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("kept.raw")) == full);
  EXPECT_EQ(ImageSpace(Path("i.hdd")), space);

  Must(Lumo() + " serve i.hdd --discard=unmap --run " + Quote(trim));
  Must(Lumo() + " export i.hdd trimmed.raw --quiet");
  EXPECT_TRUE(ReadFileBytes(Path("trimmed.raw")) == Bytes(4 * kMiB, 0));
  EXPECT_LT(ImageSpace(Path("i.hdd")), space);
  const RunResult bad = Run(Lumo() + " serve i.hdd --discard=maybe --run true");
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
  EXPECT_NE(bad.err.find("--discard takes unmap or ignore"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace lumo_cli_test
