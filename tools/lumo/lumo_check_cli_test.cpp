// lumo check, info and map as a user and a script meet them: one bundle per
// fault with the check's words, JSON and exit code; repair, after which
// qemu-img finds every expanding image clean; a killed import found leaky
// and mended; info and map of a split disk with a chain against what its
// layout says.
#include <gtest/gtest.h>

#include "common/all_zero.h"
#include "manage/manage_test_support.h"
#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::ProblemCase;

// Parses JSON on standard input with Python and prints what `expression`
// (over the document `d`) gives, one item a line.
std::string ViaPython(const std::string& command, const std::string& expression,
                      const fs::path& dir) {
  const std::string script =
      "import json,sys; d=json.load(sys.stdin); print('\\n'.join(str(x) for x in " + expression +
      "))";
  const RunResult result = RunShell(command + " | python3 -c " + Quote(script), dir);
  EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.err;
  return result.out;
}

class LumoCheck : public ::testing::Test {
 protected:
  std::string Lumo() const { return Quote(std::string(LUMO_EXECUTABLE)); }
  bool HaveQemu() { return RunShell("qemu-img --version", dir_.path()).exitCode == 0; }

  // qemu-img check on every expanding image of the bundle; the failures.
  std::string QemuFindings(const fs::path& bundle) {
    std::string findings;
    for (const auto& entry : fs::directory_iterator(bundle)) {
      if (entry.path().extension() != ".hds") continue;
      const lumo_test::Bytes bytes = lumo_test::ReadFileBytes(entry.path());
      const std::string magic(reinterpret_cast<const char*>(bytes.data()), 4);
      if (magic != "With") continue;
      const RunResult r =
          RunShell("qemu-img check -f parallels " + Quote(entry.path()), dir_.path());
      // qemu-img counts a format extension's clusters as leaked (exit code
      // 3), though it reads the extension; corruption it must not find.
      const bool namesExtension = bytes.size() >= 64 && !lumo::AllZero(bytes.data() + 56, 8);
      if (r.exitCode == 0 || (namesExtension && r.exitCode == 3)) continue;
      findings += entry.path().filename().u8string() + ": " + r.out + r.err;
    }
    return findings;
  }

  lumo_test::TempDir dir_;
};

TEST_F(LumoCheck, EachFaultInWordsJsonAndExitCodeThenRepaired) {
  const bool qemu = HaveQemu();
  for (const ProblemCase& c : lumo_test::ProblemCases()) {
    lumo_test::TempDir dir;
    const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), c.name);
    const std::string path = Quote(inner.parent_path());

    const RunResult text = RunShell(Lumo() + " check " + path, dir.path());
    EXPECT_EQ(text.exitCode, c.exitCode) << c.name << "\n" << text.out << text.err;
    if (c.kinds.empty()) {
      EXPECT_TRUE(Contains(text.out, "No problems were found.")) << text.out;
    }
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_TRUE(Contains(text.out, " in " + inner.parent_path().u8string() + "/")) << text.out;
    }
    EXPECT_EQ(ViaPython(Lumo() + " check --output=json " + path,
                        "[len(d['problems']), d['repaired']] + [p['kind'] for p in d['problems']]",
                        dir.path()),
              [&] {
                std::string expected = std::to_string(c.kinds.size()) + "\n0\n";
                for (const std::string& kind : c.kinds) expected += kind + "\n";
                return expected;
              }())
        << c.name;

    const RunResult repaired = RunShell(Lumo() + " check --repair " + path, dir.path());
    const bool mended = c.mendable || c.rebuilt;
    EXPECT_EQ(repaired.exitCode, mended ? 0 : c.exitCode) << c.name << "\n" << repaired.out;
    if (c.rebuilt) {
      EXPECT_TRUE(Contains(text.out, "(" + c.kinds[0] +
                                         ")\n\"lumo check --repair\" rebuilds "
                                         "DiskDescriptor.xml from the image files.\n"))
          << text.out;
      EXPECT_EQ(repaired.out.rfind("rebuilt DiskDescriptor.xml from 1 image file", 0), 0u)
          << repaired.out;
    }
    // One of a kind is counted in the singular.
    for (const std::string& out : {text.out, repaired.out}) {
      for (const char* wrong :
           {" 1 leaks", "\n1 problems", "\n1 corruptions", "\n0 corruptions and 1 leak were"}) {
        EXPECT_FALSE(Contains("\n" + out, wrong)) << c.name << "\n" << out;
      }
    }
    if (c.mendable && c.kinds.size() == 1) {
      EXPECT_TRUE(Contains(repaired.out, "\n1 problem was repaired.\n")) << repaired.out;
    }
    if (c.mendable && !c.kinds.empty()) {
      EXPECT_TRUE(Contains(repaired.out, "(repaired)")) << repaired.out;
    }
    EXPECT_EQ(ViaPython(Lumo() + " check --output=json " + path, "[d['corruptions'] + d['leaks']]",
                        dir.path()),
              mended ? "0\n" : std::to_string(c.kinds.size()) + "\n")
        << c.name;
    if (qemu && c.mendable) {
      EXPECT_EQ(QemuFindings(inner.parent_path()), "") << c.name;
    }
  }
}

// A conversion cut short keeps its mark: check names the copy unfinished,
// repair removes every file of it and nothing else, and the folder takes a
// new conversion.
TEST_F(LumoCheck, UnfinishedConversionIsNamedAndRemoved) {
  ASSERT_EQ(RunShell(Lumo() + " create src.hdd --size 8M --quiet", dir_.path()).exitCode, 0);
  ASSERT_EQ(RunShell(Lumo() + " convert src.hdd out.hdd --quiet", dir_.path()).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir_ / "out.hdd" / "lumo-convert.unfinished"));
  // As a copy killed before its last step leaves it.
  lumo_test::WriteFileText(dir_ / "out.hdd" / "lumo-convert.unfinished", "out.hdd\n");
  lumo_test::WriteFileText(dir_ / "out.hdd" / "notes.txt", "mine");

  const RunResult found = RunShell(Lumo() + " check out.hdd", dir_.path());
  EXPECT_EQ(found.exitCode, 2) << found.out << found.err;
  EXPECT_TRUE(Contains(found.out, "did not finish")) << found.out;
  const RunResult repaired = RunShell(Lumo() + " check --repair out.hdd", dir_.path());
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "out.hdd")) {
    left.push_back(entry.path().filename().u8string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  fs::remove(dir_ / "out.hdd" / "notes.txt");
  EXPECT_EQ(RunShell(Lumo() + " convert src.hdd out.hdd --quiet", dir_.path()).exitCode, 0);
}

TEST_F(LumoCheck, CommandLineNotUnderstoodIsACheckThatCouldNotRun) {
  const RunResult result = RunShell(Lumo() + " check", dir_.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Contains(result.err, "lumo check: missing PATH")) << result.err;
  EXPECT_EQ(RunShell(Lumo() + " check missing.hdd", dir_.path()).exitCode, 1);
}

// A user's import killed mid-way keeps every block up to the checkpoint
// before the last (the table reaches the file every 256 MiB of new blocks),
// and leaves the blocks after it, and the room held for growth, as leaks
// that repair gives back.
TEST_F(LumoCheck, KilledImportKeepsItsCheckpointsAndIsMended) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kCheckpoint = 256 * kMiB;
  ASSERT_EQ(RunShell(Lumo() + " create k.hdd --size 4G --quiet", dir_.path()).exitCode, 0);
  const fs::path image =
      dir_ / "k.hdd" / lumo_test::PieceName("k.hdd", 0, "{5fbaabe3-6958-40ff-92a7-860e329aab41}");
  const std::string stream = "yes 'lumo check test data'";
  const RunResult killed = RunShell(
      // $! of a pipeline is its last command: lumo itself.
      stream + " | " + Lumo() +
          " import k.hdd - --quiet & pid=$!; "
          "for i in $(seq 1 3000); do s=$(stat -c %s " +
          Quote(image) +
          "); "
          "[ \"$s\" -gt " +
          std::to_string(601 * kMiB) +
          " ] && break; sleep 0.02; done; "
          "kill -9 $pid; wait; true",
      dir_.path());
  const uint64_t size = fs::file_size(image);
  ASSERT_GT(size, 601 * kMiB) << killed.err;
  // Data from 1 MiB on, in the order of the stream.
  const uint64_t kept = (size - kMiB) / kCheckpoint * kCheckpoint - kCheckpoint;
  const std::string sum = " | md5sum";
  const RunResult expected =
      RunShell(stream + " | head -c " + std::to_string(kept) + sum, dir_.path());
  const RunResult read = RunShell(
      Lumo() + " export k.hdd - --quiet --count " + std::to_string(kept / 512) + sum, dir_.path());
  EXPECT_EQ(read.out, expected.out) << "the first " << kept << " bytes do not read back";

  const auto allocated = [&] {
    return std::stoull(
        RunShell("echo $(($(stat -c '%b*%B' " + Quote(image) + ")))", dir_.path()).out);
  };
  const bool held = allocated() > size + kMiB;
  const RunResult found = RunShell(Lumo() + " check k.hdd", dir_.path());
  EXPECT_EQ(found.exitCode, 3) << found.out;
  EXPECT_TRUE(Contains(found.out, "leak in ")) << found.out;
  EXPECT_EQ(Contains(found.out, "held past the end of the file"), held) << found.out;
  if (HaveQemu()) {
    const RunResult qemu = RunShell("qemu-img check -f parallels " + Quote(image), dir_.path());
    EXPECT_TRUE(qemu.exitCode == 0 || qemu.exitCode == 3) << qemu.out << qemu.err;
  }
  const RunResult mended = RunShell(Lumo() + " check k.hdd --repair", dir_.path());
  EXPECT_EQ(mended.exitCode, 0) << mended.out;
  EXPECT_EQ(RunShell(Lumo() + " check k.hdd", dir_.path()).exitCode, 0);
  EXPECT_LE(allocated(), fs::file_size(image) + kMiB);
  EXPECT_EQ(RunShell(Lumo() + " export k.hdd - --quiet --count " + std::to_string(kept / 512) + sum,
                     dir_.path())
                .out,
            expected.out);
  if (HaveQemu()) {
    EXPECT_EQ(QemuFindings(dir_ / "k.hdd"), "");
  }
}

// A file system that fills up under an import leaves part of a block behind.
TEST_F(LumoCheck, ImportIntoAFullFileSystemLeavesALeakThatRepairMends) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  if (RunShell("mount -t tmpfs -o size=8m tmpfs " + Quote(small) + " 2>&1", dir_.path()).exitCode !=
      0) {
    GTEST_SKIP() << "no small file system can be mounted here (it takes root and a "
                    "tmpfs): the full file system test is skipped";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { RunShell("umount " + Quote(at), at.parent_path()); }
  } unmount{small};
  // Run from outside: the output is caught in files beside the command.
  ASSERT_EQ(RunShell(Lumo() + " create small/f.hdd --size 64M --quiet", dir_.path()).exitCode, 0);
  lumo_test::WriteFileBytes(dir_ / "in.raw", lumo_test::Pattern(5, 0, 65536));
  const RunResult import = RunShell(Lumo() + " import small/f.hdd in.raw --quiet", dir_.path());
  EXPECT_EQ(import.exitCode, 1);
  EXPECT_TRUE(Contains(import.err, "could not be written")) << import.err;

  const RunResult found = RunShell(Lumo() + " check small/f.hdd", dir_.path());
  EXPECT_EQ(found.exitCode, 3) << found.out;
  EXPECT_TRUE(Contains(found.out, "past the last block")) << found.out;
  EXPECT_EQ(RunShell(Lumo() + " check small/f.hdd --repair", dir_.path()).exitCode, 0);
  if (HaveQemu()) {
    EXPECT_EQ(QemuFindings(small / "f.hdd"), "");
  }
}

TEST_F(LumoCheck, MapAndInfoOfASplitDiskWithAChain) {
  lumo_test::SplitChainBundle bundle(dir_.path());
  using B = lumo_test::SplitChainBundle;
  EXPECT_EQ(ViaPython(Lumo() + " map --output=json " + Quote(bundle.Bundle()),
                      "[d['sectors']] + ['%d %d %d %s %s' % (r['start'], r['length'], r['depth'], "
                      "r['image'].split('/')[-1] if r['data'] else '-', r.get('offset', '-')) "
                      "for r in d['ranges']]",
                      dir_.path()),
            "8192\n"
            "0 1048576 1 " +
                B::ImageName(0, false) +
                " 1048576\n"
                "1048576 1048576 0 " +
                B::ImageName(0, true) +
                " 1048576\n"
                "2097152 2097152 1 " +
                B::ImageName(1, false) + " 0\n");
  const RunResult map = RunShell(Lumo() + " map " + Quote(bundle.Bundle()), dir_.path());
  EXPECT_EQ(map.exitCode, 0);
  EXPECT_TRUE(Contains(
      map.out, "4096         4096         0            " + bundle.Image(1, false).u8string()))
      << map.out;

  EXPECT_EQ(ViaPython(Lumo() + " info --output=json " + Quote(bundle.Bundle()),
                      "[d['uid'], d['read-only'], len(d['warnings'])] + "
                      "['%d-%d %s %s %d' % (s['start'], s['end'], s['kind'], "
                      "s['image'].split('/')[-1], s['block-sectors']) for s in d['storages']] + "
                      "['%s %s %s' % (c['guid'], c['opened'], c['top']) for c in d['chain']]",
                      dir_.path()),
            "{00000000-0000-0000-0000-000000000000}\nFalse\n0\n"
            "0-4096 expanding " +
                B::ImageName(0, true) +
                " 2048\n"
                "4096-8192 expanding " +
                B::ImageName(1, true) +
                " 2048\n"
                "{5fbaabe3-6958-40ff-92a7-860e329aab41} False False\n" +
                std::string(lumo_test::kGuidA) + " True True\n");
}

TEST_F(LumoCheck, InfoWarnsOfAnImageInUseAndAMissingDescriptor) {
  const fs::path inner = lumo_test::BuildProblemBundle(dir_.path(), "in-use");
  const RunResult info = RunShell(Lumo() + " info " + Quote(inner.parent_path()), dir_.path());
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "read-only:    yes: the image file ")) << info.out;
  EXPECT_TRUE(Contains(info.out, "lumo check --repair")) << info.out;
  EXPECT_TRUE(Contains(info.out, "in use:       marked in use: ")) << info.out;

  // The chain's base image gone from a disk with a snapshot on top.
  fs::create_directory(dir_ / "chain");
  lumo_test::SplitChainBundle chain(dir_ / "chain");
  fs::remove(chain.Image(0, false));
  const RunResult missing = RunShell(Lumo() + " info " + Quote(chain.Bundle()), dir_.path());
  EXPECT_TRUE(Contains(missing.out, "warning: the image file " + chain.Image(0, false).u8string() +
                                        " of an earlier snapshot is missing"))
      << missing.out << missing.err;

  fs::remove(inner.parent_path() / "DiskDescriptor.xml");
  const RunResult bare = RunShell(Lumo() + " info " + Quote(inner.parent_path()), dir_.path());
  EXPECT_TRUE(Contains(bare.out, "warning: the bundle has no descriptor")) << bare.out << bare.err;
}

}  // namespace
}  // namespace lumo_cli_test
