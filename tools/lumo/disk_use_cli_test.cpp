// What lumo makes of the file it is given and whether it may write there, as
// a user meets it: a text file or an image of another format is no disk to
// write, swapped operands are caught, a disk another program holds is "in
// use" (never "damaged"), and every refusal comes before the first byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;
using lumo_test::ReadFileBytes;
using lumo_test::WriteFileBytes;

const char kBaseGuid[] = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";

bool Have(const char* tool, const fs::path& dir) {
  return RunShell(std::string("command -v ") + tool + " >/dev/null", dir).exitCode == 0;
}

class DiskUse : public ::testing::Test {
 public:
  RunResult Lumo(const std::string& arguments) { return RunLumo(arguments, dir_.path()); }
  // `script` in the test's folder with $lumo naming the program.
  RunResult Script(const std::string& script) {
    return RunShell("export lumo=" + Quote(std::string(LUMO_EXECUTABLE)) + "\n" + script,
                    dir_.path());
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }
  void Must(const std::string& arguments) {
    const RunResult result = Lumo(arguments);
    ASSERT_EQ(result.exitCode, 0) << arguments << "\n" << result.err;
  }

 protected:
  bool CanServe() {
    const fs::path plugin =
        fs::path(LUMO_EXECUTABLE).parent_path() / ".." / "nbdkit" / "nbdkit-lumo-plugin.so";
    return Have("nbdkit", dir_.path()) && fs::exists(plugin);
  }

  lumo_test::TempDir dir_;
};

struct Case {
  std::string arguments;
  int exitCode;
  std::string firstLine;  // its beginning
};

void ExpectRefusals(DiskUse& test, const fs::path& root, const std::vector<Case>& cases) {
  const auto before = Contents(root);
  for (const Case& c : cases) {
    const RunResult result = test.Lumo(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << "\n" << result.err;
    EXPECT_EQ(FirstLine(result.err).rfind(c.firstLine, 0), 0u)
        << c.arguments << " said: " << result.err;
    EXPECT_FALSE(Contains(result.err, "may be partly written")) << c.arguments;
    EXPECT_FALSE(Contains(result.err, "damaged")) << c.arguments << " said: " << result.err;
    EXPECT_TRUE(Contents(root) == before) << c.arguments << " changed what was there";
  }
}

// Files that are no disk to write, and operands in the wrong order.
TEST_F(DiskUse, WhatAFileIsDecidesWhatLumoDoesWithIt) {
  ASSERT_NO_FATAL_FAILURE(Must("create d.hdd --size 1M --quiet"));
  lumo_test::WriteFileText(Path("notes.txt"), std::string(16 * 512, 'n'));
  WriteFileBytes(Path("sample.raw"), Pattern(5, 0, 8));
  const std::string image = std::string("d.hdd/d.hdd.0.") + kBaseGuid + ".hds";
  std::vector<Case> cases = {
      {"import notes.txt sample.raw", 1,
       "lumo import: notes.txt is a raw file outside a bundle, taken as a raw disk: it opens for "
       "reading only; say --raw to write to it; nothing was written"},
      {"import sample.raw " + Quote(image), 1,
       "lumo import: the operands look swapped: sample.raw is"},
      {"import sample.raw d.hdd", 1, "lumo import: the operands look swapped"},
      {"import d.hdd " + Quote(image), 1, "lumo import: " + image + " is a disk"},
      {"check --repair notes.txt", 1, "lumo check: notes.txt is a raw file outside a bundle"},
  };
  if (Have("qemu-img", dir_.path())) {
    ASSERT_EQ(RunShell("qemu-img create -q -f qcow2 src.qcow2 10M", dir_.path()).exitCode, 0);
    for (const char* command : {"info", "map", "dump", "check"}) {
      const std::string sector = std::string(command) == "dump" ? " 0" : "";
      cases.push_back({std::string(command) + " src.qcow2" + sector, 1,
                       std::string("lumo ") + command + ": src.qcow2 is a qcow2 image"});
    }
    cases.push_back({"import d.hdd src.qcow2", 1, "lumo import: src.qcow2 is a qcow2 image"});
  }
  ExpectRefusals(*this, dir_.path(), cases);

  // A qcow2's refusal names the route that works.
  if (Have("qemu-img", dir_.path())) {
    const RunResult info = Lumo("info src.qcow2");
    EXPECT_TRUE(Contains(info.err, "lumo convert 'src.qcow2' 'src.hdd'")) << info.err;
  }
  // Read, a plain file is a raw disk; --raw makes it one to write.
  const RunResult info = Lumo("info notes.txt");
  EXPECT_EQ(info.exitCode, 0) << info.err;
  const RunResult raw = Lumo("import notes.txt sample.raw --raw --quiet");
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  const Bytes notes = ReadFileBytes(Path("notes.txt"));
  ASSERT_EQ(notes.size(), 16u * 512);
  EXPECT_TRUE(Bytes(notes.begin(), notes.begin() + 8 * 512) == Pattern(5, 0, 8));
}

// An older snapshot's image takes no writes: the top one is named instead.
TEST_F(DiskUse, AnOlderSnapshotNamesTheTopImage) {
  ASSERT_NO_FATAL_FAILURE(Must("create d.hdd --size 1M --quiet"));
  ASSERT_NO_FATAL_FAILURE(Must("snapshot create d.hdd"));
  WriteFileBytes(Path("sample.raw"), Pattern(5, 0, 8));
  const std::string base = std::string("d.hdd/d.hdd.0.") + kBaseGuid + ".hds";
  ExpectRefusals(*this, dir_.path(),
                 {{"import " + Quote(base) + " sample.raw", 1,
                   "lumo import: cannot write into " + base + ": the snapshot " + kBaseGuid +
                       " is an older one with a child"}});
  const RunResult refused = Lumo("import " + Quote(base) + " sample.raw");
  EXPECT_TRUE(Contains(refused.err, "open the top image d.hdd.0.{")) << refused.err;
  const RunResult info = Lumo("info " + Quote(base));
  EXPECT_TRUE(Contains(info.out, "read-only:    yes: the snapshot " + std::string(kBaseGuid) +
                                     " is an older one with a child"))
      << info.out;
}

// An image that must not be written says why, before the first write.
TEST_F(DiskUse, AnImageThatTakesNoWritesSaysWhy) {
  WriteFileBytes(Path("sample.raw"), Pattern(5, 0, 8));
  // A link out of the bundle.
  ASSERT_NO_FATAL_FAILURE(Must("create l.hdd --size 1M --quiet"));
  fs::rename(Path("l.hdd/l.hdd.0." + std::string(kBaseGuid) + ".hds"), Path("outside.hds"));
  fs::create_symlink("../outside.hds", Path("l.hdd/l.hdd.0." + std::string(kBaseGuid) + ".hds"));
  // An image marked in use (a writer that did not close it).
  ASSERT_NO_FATAL_FAILURE(Must("create m.hdd --size 1M --quiet"));
  const fs::path marked = Path("m.hdd/m.hdd.0." + std::string(kBaseGuid) + ".hds");
  Bytes header = ReadFileBytes(marked);
  const char mark[] = "Ynot";  // the in-use field at byte 44 when marked
  std::copy(mark, mark + 4, header.begin() + 44);
  WriteFileBytes(marked, header);
  // A raw file without write permission.
  WriteFileBytes(Path("locked.img"), Bytes(8 * 512, 0));
  lumo_test::SetReadOnly(Path("locked.img"), true);
  ExpectRefusals(
      *this, dir_.path(),
      {{"import l.hdd sample.raw", 1, "lumo import: cannot open the disk l.hdd: the image file "},
       {"import m.hdd sample.raw", 1, "lumo import: cannot write into m.hdd: the image file "},
       {"import locked.img sample.raw --raw", 1,
        "lumo import: cannot write into locked.img: permission denied: "}});
  EXPECT_TRUE(
      Contains(Lumo("import l.hdd sample.raw").err,
               "is a link that leads out of the bundle; the disk does not read through it"));
  EXPECT_TRUE(Contains(Lumo("import m.hdd sample.raw").err,
                       "is marked in use (a program that wrote it did not close it); \"lumo check "
                       "--repair\" clears the mark; nothing was written"));
}

// A disk a server holds is in use, for every command, and nothing changes.
TEST_F(DiskUse, ADiskAServerHoldsIsInUseNotDamaged) {
  if (!CanServe()) GTEST_SKIP() << "nbdkit or the NBD plugin is not here";
  ASSERT_NO_FATAL_FAILURE(Must("create d.hdd --size 1M --quiet"));
  WriteFileBytes(Path("sample.raw"), Pattern(5, 0, 8));
  const auto before = Contents(Path("d.hdd"));
  // Each command's first line of standard error, while a writer serves it.
  const RunResult held = Script(
      "\"$lumo\" serve d.hdd --run 'for c in \"map d.hdd\" \"convert d.hdd c.hdd\" \"info d.hdd\" "
      "\"dump d.hdd 0\" \"export d.hdd x.raw\" \"compact d.hdd\" \"import d.hdd sample.raw\"; do "
      "\"$lumo\" $c 2>&1 >/dev/null | head -1; done'");
  EXPECT_EQ(held.exitCode, 0) << held.err;
  EXPECT_EQ(held.out,
            "lumo map: d.hdd is in use by another program\n"
            "lumo convert: converting failed: the source disk is in use by another program; the "
            "incomplete copy was removed\n"
            "lumo info: d.hdd is in use by another program\n"
            "lumo dump: d.hdd is in use by another program\n"
            "lumo export: d.hdd is in use by another program\n"
            "lumo compact: cannot compact d.hdd: the disk is in use\n"
            "lumo import: d.hdd is in use by another program\n");
  // Beside a read-only server, an import is refused at its open.
  const RunResult reader =
      Script("\"$lumo\" serve --read-only d.hdd --run '\"$lumo\" import d.hdd sample.raw 2>&1'");
  EXPECT_EQ(reader.exitCode, 1);
  EXPECT_EQ(FirstLine(reader.out),
            "lumo import: d.hdd is in use by another program (it holds the disk for reading)")
      << reader.out;
  EXPECT_TRUE(Contents(Path("d.hdd")) == before);
}

// -U reads a disk a writer holds, with a warning, and claims nothing.
TEST_F(DiskUse, ForceShareReadsBesideAWriter) {
  if (!CanServe()) GTEST_SKIP() << "nbdkit or the NBD plugin is not here";
  ASSERT_NO_FATAL_FAILURE(Must("create d.hdd --size 1M --quiet"));
  WriteFileBytes(Path("sample.raw"), Pattern(5, 0, 8));
  ASSERT_NO_FATAL_FAILURE(Must("import d.hdd sample.raw --quiet"));
  const RunResult shared = Script(
      "\"$lumo\" serve d.hdd --run '\"$lumo\" export -U d.hdd out.raw --count 8 --quiet && "
      "\"$lumo\" map -U d.hdd >/dev/null && \"$lumo\" check -U d.hdd && "
      "\"$lumo\" dump --force-share d.hdd 0 >/dev/null && \"$lumo\" info -U d.hdd >/dev/null'");
  EXPECT_EQ(shared.exitCode, 0) << shared.out << shared.err;
  EXPECT_TRUE(ReadFileBytes(Path("out.raw")) == Pattern(5, 0, 8));
  EXPECT_EQ(FirstLine(shared.err),
            "lumo export: warning: d.hdd is read without claiming it "
            "(--force-share); if another program writes it, what is shown "
            "may be changing or inconsistent");
  const RunResult repair = Lumo("check -U --repair d.hdd");
  EXPECT_EQ(repair.exitCode, 1);
  EXPECT_EQ(FirstLine(repair.err).rfind("lumo check: --force-share only reads", 0), 0u)
      << repair.err;
}

// A plain file outside a bundle is served read-only unless --raw is given.
TEST_F(DiskUse, AGuessedRawFileIsServedReadOnly) {
  if (!CanServe() || !Have("nbdinfo", dir_.path())) GTEST_SKIP() << "nbdkit is not here";
  WriteFileBytes(Path("plain.img"), Bytes(1 << 20, 0));
  const RunResult served = Script(
      "\"$lumo\" serve plain.img --run 'nbdinfo --json \"$uri\" | grep -o "
      "\"\\\"is_read_only\\\": [a-z]*\"'");
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(served.out, "\"is_read_only\": true\n");
  EXPECT_TRUE(Contains(served.err, "plain.img is a raw file outside a bundle")) << served.err;
  const RunResult raw = Script(
      "\"$lumo\" serve plain.img --raw --run 'nbdinfo --json \"$uri\" | grep -o "
      "\"\\\"is_read_only\\\": [a-z]*\"'");
  EXPECT_EQ(raw.out, "\"is_read_only\": false\n") << raw.err;
}

// An unreadable descriptor of a split disk: check names it, --repair
// rebuilds it from the image files, and the disk checks clean after.
TEST_F(DiskUse, CheckRepairRebuildsALostDescriptor) {
  ASSERT_NO_FATAL_FAILURE(Must("create x.hdd --size 5G --split --quiet"));
  lumo_test::WriteFileText(Path("x.hdd/DiskDescriptor.xml"), "garbage\n");
  const RunResult checked = Lumo("check x.hdd");
  EXPECT_EQ(checked.exitCode, 2) << checked.err;
  EXPECT_TRUE(Contains(checked.out, "(descriptor-invalid)")) << checked.out;
  EXPECT_TRUE(Contains(checked.out,
                       "\"lumo check --repair\" rebuilds DiskDescriptor.xml from the image files."))
      << checked.out;
  const RunResult repaired = Lumo("check --repair x.hdd");
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  EXPECT_EQ(FirstLine(repaired.out),
            "rebuilt DiskDescriptor.xml from 3 image files; the unreadable one is kept as "
            "DiskDescriptor.xml.bad");
  const Bytes kept = ReadFileBytes(Path("x.hdd/DiskDescriptor.xml.bad"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "garbage\n");
  EXPECT_EQ(Lumo("check x.hdd").exitCode, 0);

  // Two snapshots leave no file that says which is whose parent: refused.
  ASSERT_NO_FATAL_FAILURE(Must("create y.hdd --size 1M --quiet"));
  ASSERT_NO_FATAL_FAILURE(Must("snapshot create y.hdd"));
  fs::remove(Path("y.hdd/DiskDescriptor.xml"));
  const auto before = Contents(Path("y.hdd"));
  const RunResult refused = Lumo("check --repair y.hdd");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(FirstLine(refused.err).rfind("lumo check: cannot rebuild DiskDescriptor.xml: ", 0), 0u)
      << refused.err;
  EXPECT_TRUE(Contents(Path("y.hdd")) == before);
}

// On a small file system: a plain copy is refused up front with the free and
// needed bytes; an import that runs out names the full file system and the
// way to give back what the failed write left.
TEST_F(DiskUse, AFullFileSystemIsNamed) {
  fs::create_directory(Path("small"));
  if (RunShell("mount -t tmpfs -o size=20m tmpfs small 2>/dev/null", dir_.path()).exitCode != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { RunShell("umount small", dir); }
  } unmount{dir_.path()};
  ASSERT_NO_FATAL_FAILURE(Must("create small/d.hdd --size 1G --quiet"));
  WriteFileBytes(Path("big.raw"), Pattern(9, 0, 30 * 2048));
  const auto before = Contents(Path("small"));
  const RunResult plain = Lumo("convert --plain small/d.hdd small/p.hdd");
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(FirstLine(plain.err).rfind("lumo convert: a plain copy writes 1.00 GiB but ", 0), 0u)
      << plain.err;
  EXPECT_TRUE(Contains(plain.err, " free; nothing was created")) << plain.err;
  EXPECT_TRUE(Contents(Path("small")) == before);

  const RunResult imported = Lumo("import small/d.hdd big.raw --quiet");
  EXPECT_EQ(imported.exitCode, 1);
  EXPECT_TRUE(Contains(imported.err, "/small/d.hdd is full (")) << imported.err;
  EXPECT_TRUE(Contains(imported.err, "\"lumo check --repair\" gives back space")) << imported.err;
}

// qemu writing into an image lumo made leaves the empty mark: a note, exit 0.
TEST_F(DiskUse, AStaleEmptyMarkIsANote) {
  if (!Have("qemu-io", dir_.path())) GTEST_SKIP() << "qemu-io not found";
  ASSERT_NO_FATAL_FAILURE(Must("create d.hdd --size 4M --quiet"));
  const std::string image = std::string("d.hdd/d.hdd.0.") + kBaseGuid + ".hds";
  const RunResult wrote =
      RunShell("qemu-io -f parallels -c 'write -P 7 0 64k' " + Quote(image), dir_.path());
  ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
  const RunResult checked = Lumo("check d.hdd");
  if (!Contains(checked.out, "marks the image empty")) {
    GTEST_SKIP() << "this qemu-io cleared the mark itself";
  }
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_EQ(FirstLine(checked.out).rfind("note in ", 0), 0u) << checked.out;
}

}  // namespace
}  // namespace lumo_cli_test
