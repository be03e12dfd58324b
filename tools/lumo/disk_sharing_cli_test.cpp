// Who may open a disk while another program holds it, as users meet it:
// readers share, a writer is refused at start with the reason, images are
// claimed before the first transfer, links out of the bundle are not read,
// and a disk of more pieces than the process may hold files still exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;

const char kHeldForReading[] = "is in use by another program (it holds the disk for reading)";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Starts `holder` (shell syntax, with $lumo) in the background and waits
// until it (or a program it started) has an image file open; `script`
// runs while it holds the disk.
std::string WhileHeld(const std::string& holder, const std::string& script) {
  return holder +
         " & pid=$!\n"
         "i=0; until for p in $pid $(pgrep -P $pid); do ls -l /proc/$p/fd; done 2>/dev/null |\n"
         "  grep -q '\\.hds'; do\n"
         "  i=$((i+1)); [ $i -gt 400 ] && { echo 'holder never opened the disk' >&2; exit 99; }\n"
         "  sleep 0.02; done\n" +
         script;
}

class DiskSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qemu-img", "qemu-io"}) {
      if (RunShell(std::string("command -v ") + tool, dir_.path()).exitCode != 0) {
        GTEST_SKIP() << tool << " not found";
      }
    }
    lumo_test::WriteFileBytes(Path("data.raw"), Pattern(3, 0, 8192));
    ASSERT_EQ(RunLumo("create d.hdd --size 4M --quiet", dir_.path()).exitCode, 0);
    ASSERT_EQ(RunLumo("import d.hdd data.raw --quiet", dir_.path()).exitCode, 0);
    for (const auto& entry : fs::directory_iterator(Path("d.hdd"))) {
      if (entry.path().extension() == ".hds") image_ = entry.path();
    }
    ASSERT_FALSE(image_.empty());
  }
  RunResult Script(const std::string& script) {
    return RunShell(
        "lumo=" + Quote(std::string(LUMO_EXECUTABLE)) + "\nhds=" + Quote(image_) + "\n" + script,
        dir_.path());
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  // Serving needs nbdkit and the plugin, which not every build makes.
  static bool CanServe() {
    const fs::path plugin =
        fs::path(LUMO_EXECUTABLE).parent_path() / ".." / "nbdkit" / "nbdkit-lumo-plugin.so";
    return fs::exists(plugin) &&
           RunShell("command -v nbdkit && command -v nbdcopy", fs::temp_directory_path())
                   .exitCode == 0;
  }

  lumo_test::TempDir dir_;
  fs::path image_;
};

// One party in the window another holds the disk in, with what it must see.
struct Party {
  const char* what;
  const char* command;
  bool admitted;
  const char* firstLine;  // part of the first line of its errors, when refused
};

TEST_F(DiskSharing, ReadersShareAndWritersAreRefusedAtStart) {
  lumo_test::WriteFileBytes(Path("new.raw"), Pattern(9, 0, 8192));
  const Party parties[] = {
      {"lumo info", "\"$lumo\" info d.hdd", true, ""},
      {"lumo map", "\"$lumo\" map d.hdd", true, ""},
      {"lumo check", "\"$lumo\" check d.hdd", true, ""},
      {"lumo dump", "\"$lumo\" dump d.hdd 0", true, ""},
      {"lumo export", "\"$lumo\" export d.hdd beside.raw --quiet", true, ""},
      {"lumo snapshot list", "\"$lumo\" snapshot list d.hdd", true, ""},
      {"qemu-img info", "qemu-img info \"$hds\"", true, ""},
      {"lumo import", "\"$lumo\" import d.hdd new.raw --quiet", false, kHeldForReading},
      {"lumo check --repair", "\"$lumo\" check d.hdd --repair", false, "in use"},
      {"qemu-io write", "qemu-io -f parallels -c 'write -P 0x55 0 4k' \"$hds\"", false, "lock"},
  };
  const Bytes before = lumo_test::ReadFileBytes(image_);
  std::vector<std::string> holders = {"\"$lumo\" export d.hdd - >fifo 2>/dev/null 3<&-"};
  if (CanServe()) {
    holders.push_back("\"$lumo\" serve d.hdd --read-only --socket r.sock >/dev/null 2>&1 3<&-");
  }
  for (const std::string& holder : holders) {
    SCOPED_TRACE(holder);
    for (const Party& party : parties) {
      SCOPED_TRACE(party.what);
      // The export fills the pipe and waits, holding the disk, until the
      // reading end goes.
      const RunResult run =
          Script("rm -f fifo; mkfifo fifo; exec 3<>fifo\n" +
                 WhileHeld(holder, "timeout 60 " + std::string(party.command) +
                                       " >party.out 2>party.err; echo $? >party.rc\n"
                                       "kill $pid 2>/dev/null; exec 3<&-; wait $pid\n"
                                       "cat party.rc; cat party.err >&2"));
      ASSERT_NE(run.exitCode, 99) << run.err;
      const bool admitted = run.out == "0\n";
      EXPECT_EQ(admitted, party.admitted) << run.out << run.err;
      if (!party.admitted) {
        EXPECT_TRUE(Has(FirstLine(run.err), party.firstLine)) << run.err;
      }
      EXPECT_EQ(lumo_test::ReadFileBytes(image_), before) << "a refused writer changed the image";
    }
  }
}

TEST_F(DiskSharing, AWriterClaimsEveryImageAtOpen) {
  lumo_test::WriteFileBytes(Path("new.raw"), Pattern(9, 0, 8192));
  // The import opens the disk and then waits for its input; qemu comes in
  // between, before the first write.
  const RunResult run = Script(WhileHeld(
      "{ sleep 1; cat new.raw; } | \"$lumo\" import d.hdd - --quiet >/dev/null 2>&1",
      "timeout 60 qemu-io -f parallels -c 'write -P 0x55 0 4k' \"$hds\" >/dev/null 2>qemu.err;"
      " echo \"qemu $?\"\n"
      "wait $pid; echo \"import $?\"\n"
      "\"$lumo\" export d.hdd after.raw --quiet && cmp new.raw after.raw && echo same"));
  EXPECT_EQ(run.out, "qemu 1\nimport 0\nsame\n") << run.err;
  const Bytes err = lumo_test::ReadFileBytes(Path("qemu.err"));
  EXPECT_TRUE(Has(std::string(err.begin(), err.end()), "lock"));
}

TEST_F(DiskSharing, ALinkOutOfTheBundleIsNotRead) {
  Bytes secret(4 << 20, 0x5A);
  lumo_test::WriteFileBytes(Path("secret"), secret);
  fs::permissions(Path("secret"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(RunLumo("create p.hdd --size 4M --plain --quiet", dir_.path()).exitCode, 0);
  fs::path piece;
  for (const auto& entry : fs::directory_iterator(Path("p.hdd"))) {
    if (entry.path().extension() == ".hds") piece = entry.path();
  }
  ASSERT_FALSE(piece.empty());
  fs::remove(piece);
  fs::create_symlink(Path("secret"), piece);

  std::vector<std::string> readers = {"\"$lumo\" export p.hdd out.raw --quiet",
                                      "\"$lumo\" dump p.hdd 0"};
  if (CanServe()) {
    readers.push_back("\"$lumo\" serve p.hdd --read-only --run 'nbdcopy \"$uri\" out.raw'");
  }
  for (const std::string& reader : readers) {
    SCOPED_TRACE(reader);
    fs::remove(Path("out.raw"));
    const RunResult run = Script(reader);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(Has(run.err, piece.string())) << run.err;
    EXPECT_TRUE(Has(run.err, "link")) << run.err;
    EXPECT_FALSE(Has(run.out, "5a 5a")) << "the link's target was shown";
    if (fs::exists(Path("out.raw"))) {
      const Bytes out = lumo_test::ReadFileBytes(Path("out.raw"));
      EXPECT_EQ(std::find(out.begin(), out.end(), 0x5A), out.end()) << "the target was exported";
    }
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(Path("secret")), secret);
}

// 1200 pieces, each its own file: more than the process may keep open.
TEST_F(DiskSharing, ManyPiecesExportWithinTheOpenFileLimit) {
  lumo_test::BundleShape shape;
  shape.storages = 1200;
  shape.storageSectors = 8;
  shape.plain = true;
  const lumo_test::Bundle bundle =
      shape.Build([](uint32_t storage, size_t) { return Pattern(storage, storage * 8ull, 8); });
  bundle.Write(Path("m.hdd"));
  Bytes expected;
  for (uint32_t storage = 0; storage < shape.storages; ++storage) {
    const Bytes piece = Pattern(storage, storage * 8ull, 8);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  const RunResult run = Script(
      "ulimit -n 256\n"
      "\"$lumo\" export m.hdd/disk1.hdd out.raw --quiet && echo exported\n"
      "\"$lumo\" map m.hdd/disk1.hdd >/dev/null && echo mapped");
  EXPECT_EQ(run.out, "exported\nmapped\n") << run.err;
  EXPECT_EQ(lumo_test::ReadFileBytes(Path("out.raw")), expected);
}

}  // namespace
}  // namespace lumo_cli_test
