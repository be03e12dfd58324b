// lumo convert to and from other programs' formats, with real qemu-img and
// nbdkit: contents compared by qemu-img itself, snapshot chains read back
// level by level, holes, a missing qemu-img, and a stop request mid-copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Pattern;
using lumo_test::WriteFileBytes;

constexpr char kIdentical[] = "Images are identical.";

class ForeignConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qemu-img", "qemu-io", "nbdkit"}) {
      if (RunShell(std::string("command -v ") + tool, dir_.path()).exitCode != 0) {
        GTEST_SKIP() << "qemu-img or nbdkit not found: " << tool << " is missing";
      }
    }
    const fs::path plugin =
        fs::path(LUMO_EXECUTABLE).parent_path() / ".." / "nbdkit" / "nbdkit-lumo-plugin.so";
    if (!fs::exists(plugin)) GTEST_SKIP() << "qemu-img or nbdkit not found: no plugin built";
  }

  // `script` in `folder` with $lumo naming the program; the bridge's
  // private folders go to tmp/ there, so that a test sees them gone.
  static RunResult Script(const fs::path& folder, std::string script) {
    fs::create_directories(folder / "tmp");
    while (!script.empty() && script.back() == '\n') script.pop_back();
    return RunShell("set -e\nexport TMPDIR=" + Quote(folder / "tmp") +
                        "\nlumo=" + Quote(std::string(LUMO_EXECUTABLE)) + "\n" + script,
                    folder);
  }
  void Must(const std::string& script) {
    const RunResult result = Script(dir_.path(), script);
    ASSERT_EQ(result.exitCode, 0) << script << "\n" << result.out << result.err;
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  lumo_test::TempDir dir_;
};

// Nothing of the bridge outlives a conversion: its private folder is gone,
// and with it the socket, the pid file and the server's log.
void ExpectBridgeGone(const fs::path& folder) {
  std::error_code error;
  EXPECT_TRUE(fs::is_empty(folder / "tmp", error)) << folder;
}

struct Row {
  std::string format;
  std::string kind;  // expanding, plain, split, chain
};

// A row's whole round trip as one script, so that rows can run side by
// side: the source made by qemu-img, converted in, checked against the
// source by qemu-img reading the bundle over lumo's server, and converted
// back out, checked again. Each check prints its verdict on a line.
std::string RowScript(const Row& row) {
  const std::string f = row.format;
  std::string s;
  if (row.kind == "split") {
    // Past the first piece (3989504 sectors), sparse: data at both ends.
    s += "qemu-img create -q -f " + f + " src." + f + " 4200M\n";
    s +=
        "qemu-io -f " + f + " -c 'write -q -P 5 0 1M' -c 'write -q -P 6 4100M 64k' src." + f + "\n";
  } else {
    s += "qemu-img convert -f raw -O " + f + " ../seed.raw src." + f + "\n";
  }
  const std::string kindOption = row.kind == "plain"   ? " --plain"
                                 : row.kind == "split" ? " --split"
                                                       : "";
  s += "$lumo convert src." + f + " d.hdd -q" + kindOption + (f == "raw" ? " --from raw" : "") +
       "\n";
  // Judged against qemu-img's own copy of the source.
  s += "qemu-img convert -f " + f + " src." + f + " -O qcow2 ref.qcow2\n";
  s += "echo in: $($lumo serve d.hdd -r --run 'qemu-img compare -f qcow2 ref.qcow2 -F raw "
       "\"$uri\"')\n";
  std::string expected = "-f " + f + " src." + f;
  if (row.kind == "chain") {
    // Two snapshots, each followed by writes: the copy out flattens them.
    s += "$lumo snapshot create d.hdd >/dev/null\n$lumo import d.hdd ../patch1.raw --at 4096 -q\n";
    s += "$lumo snapshot create d.hdd >/dev/null\n$lumo import d.hdd ../patch2.raw --at 30 -q\n";
    s += "$lumo export d.hdd now.raw -q\n";
    expected = "-f raw now.raw";
  }
  s += "$lumo convert d.hdd back." + f + " -O " + f + " -q\n";
  s += "echo out: $(qemu-img compare " + expected + " -F " + f + " back." + f + ")\n";
  return s;
}

TEST_F(ForeignConvert, EveryFormatInAndBackOutForEveryKindOfBundle) {
  // Data, a hole, data that ends off a cluster and a sector.
  std::vector<uint8_t> seed = Pattern(1, 0, 2048);
  seed.resize(3u << 20, 0);
  const std::vector<uint8_t> tail = Pattern(2, 6144, 1500);
  seed.insert(seed.end(), tail.begin(), tail.end());
  seed.resize(4500000);
  WriteFileBytes(Path("seed.raw"), seed);
  WriteFileBytes(Path("patch1.raw"), Pattern(3, 0, 300));
  WriteFileBytes(Path("patch2.raw"), Pattern(4, 0, 5));

  std::vector<Row> rows;
  for (const char* format : {"qcow2", "vmdk", "vdi", "vhdx", "vpc", "raw"}) {
    for (const char* kind : {"expanding", "plain", "split", "chain"})
      rows.push_back({format, kind});
  }
  // A few rows at a time: each runs qemu-img and nbdkit.
  std::vector<RunResult> results(rows.size());
  constexpr size_t kAtOnce = 3;
  for (size_t first = 0; first < rows.size(); first += kAtOnce) {
    std::vector<std::future<RunResult>> running;
    for (size_t i = first; i < std::min(rows.size(), first + kAtOnce); ++i) {
      const fs::path folder = Path(rows[i].format + "-" + rows[i].kind);
      fs::create_directory(folder);
      running.push_back(std::async(std::launch::async, [folder, script = RowScript(rows[i])] {
        return Script(folder, script);
      }));
    }
    for (size_t i = first; i < first + running.size(); ++i) results[i] = running[i - first].get();
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const fs::path folder = Path(row.format + "-" + row.kind);
    SCOPED_TRACE(row.format + " " + row.kind);
    ASSERT_EQ(results[i].exitCode, 0) << results[i].out << results[i].err;
    // Sizes differ by the rounding up to a multiple of 1 MiB: qemu-img warns,
    // and compares the rest as zeros.
    for (const char* way : {"in:", "out:"}) {
      const size_t at = results[i].out.find(way);
      ASSERT_NE(at, std::string::npos) << results[i].out;
      const std::string verdict = results[i].out.substr(at, results[i].out.find('\n', at) - at);
      EXPECT_NE(verdict.find(kIdentical), std::string::npos) << verdict;
    }
    ExpectBridgeGone(folder);
    size_t images = 0;
    uint64_t imageBytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / "d.hdd")) {
      if (entry.path().extension() != ".hds") continue;
      ++images;
      imageBytes += fs::file_size(entry.path());
    }
    // The bundle is of the kind asked for.
    if (row.kind == "split" || row.kind == "chain") {
      EXPECT_EQ(images, 3u);
    } else if (row.kind == "plain") {
      EXPECT_GE(imageBytes, 5u << 20);
    } else {
      EXPECT_EQ(images, 1u);
      EXPECT_LT(imageBytes, 5u << 20);  // the hole stayed a hole
    }
  }
}

// qemu-img reads "name:rest" as a protocol: a level's file whose name has a
// colon must still be found as the backing file of the level above it.
TEST_F(ForeignConvert, BackingNameWithAColonStaysAFile) {
  WriteFileBytes(Path("a.raw"), Pattern(1, 0, 2048));
  WriteFileBytes(Path("b.raw"), Pattern(2, 0, 128));
  const RunResult converted =
      Script(dir_.path(),
             "$lumo create d.hdd --size 8M -q\n"
             "$lumo import d.hdd a.raw -q\n"
             "$lumo snapshot create d.hdd >/dev/null\n"
             "$lumo import d.hdd b.raw --at 4096 -q\n"
             "mkdir out\n"
             "$lumo convert d.hdd out/vm:1.qcow2 -O qcow2 --keep-snapshots -q\n"
             "$lumo export d.hdd whole.raw -q\n"
             "qemu-img compare -f raw whole.raw -F qcow2 ./out/vm:1.qcow2");
  EXPECT_EQ(converted.exitCode, 0) << converted.out << converted.err;
  EXPECT_NE(converted.out.find(kIdentical), std::string::npos) << converted.out;
}

TEST_F(ForeignConvert, SnapshotChainBecomesAQcow2BackingChainOfChanges) {
  // Three levels, each with a change of its own in a block of its own.
  WriteFileBytes(Path("a.raw"), Pattern(1, 0, 2048));
  WriteFileBytes(Path("b.raw"), Pattern(2, 0, 128));
  WriteFileBytes(Path("c.raw"), Pattern(3, 0, 64));
  Must(
      "$lumo create d.hdd --size 8M -q\n"
      "$lumo import d.hdd a.raw -q\n"
      "$lumo snapshot create d.hdd >/dev/null\n"
      "$lumo import d.hdd b.raw --at 4096 -q\n"
      "$lumo snapshot create d.hdd >/dev/null\n"
      "$lumo import d.hdd c.raw --at 10240 -q\n"
      "$lumo import d.hdd c.raw --at 10 -q\n"
      "mkdir out\n"
      "$lumo convert d.hdd out/vm.qcow2 -O qcow2 --keep-snapshots -q\n");
  // The levels' images, oldest first.
  const RunResult levels = Script(dir_.path(),
                                  "$lumo snapshot list d.hdd --output=json | "
                                  "grep -o '\"image\":\"[^\"]*\"' | cut -d'\"' -f4");
  ASSERT_EQ(levels.exitCode, 0);
  std::vector<std::string> images;
  for (size_t at = 0; at < levels.out.size();) {
    const size_t end = levels.out.find('\n', at);
    images.push_back(levels.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(images.size(), 3u);
  // The files, oldest first, named by the snapshots' GUIDs.
  std::vector<std::string> files;
  for (const std::string& image : images) {
    const size_t open = image.find('{');
    const std::string guid = image.substr(open + 1, image.find('}') - open - 1);
    files.push_back(files.size() == 2 ? "vm.qcow2" : "vm." + guid + ".qcow2");
  }
  // Moved as a whole: the backing names are relative.
  Must("mv out moved");
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(files[k]);
    ASSERT_TRUE(fs::exists(Path("moved") / files[k]));
    const RunResult compared =
        Script(dir_.path(), "$lumo export " + Quote(images[k]) + " level.raw -q\n" +
                                "qemu-img compare -f raw level.raw -F qcow2 moved/" + files[k]);
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
    EXPECT_NE(compared.out.find(kIdentical), std::string::npos) << compared.out;
    if (k > 0) {
      const RunResult info = Script(dir_.path(), "qemu-img info moved/" + files[k]);
      EXPECT_NE(info.out.find("backing file: " + files[k - 1] + " "), std::string::npos)
          << info.out;
    }
  }
  // --snapshot flattens the chain up to that level into one file.
  const std::string middle = images[1].substr(images[1].find('{'), 38);
  const RunResult flat =
      Script(dir_.path(), "$lumo convert d.hdd flat.vdi -O vdi -q --snapshot " + Quote(middle) +
                              "\n" + "$lumo export " + Quote(images[1]) + " middle.raw -q\n" +
                              "qemu-img compare -f raw middle.raw -F vdi flat.vdi");
  EXPECT_EQ(flat.exitCode, 0) << flat.out << flat.err;
  EXPECT_NE(flat.out.find(kIdentical), std::string::npos) << flat.out;
  // Each file above the base holds its own level's blocks alone: data that
  // qemu-img finds at depth 0 lies in the blocks that level wrote.
  const std::vector<std::vector<uint64_t>> ownBlocks = {{}, {2}, {0, 5}};  // MiB
  for (size_t k = 1; k < 3; ++k) {
    SCOPED_TRACE(files[k]);
    const RunResult map = Script(dir_.path(), "qemu-img map --output=json moved/" + files[k]);
    ASSERT_EQ(map.exitCode, 0) << map.err;
    size_t own = 0;
    for (size_t at = 0; (at = map.out.find("\"start\": ", at)) != std::string::npos; ++at) {
      const std::string line = map.out.substr(at, map.out.find('}', at) - at);
      if (line.find("\"depth\": 0,") == std::string::npos ||
          line.find("\"data\": true") == std::string::npos) {
        continue;
      }
      const uint64_t start = std::stoull(line.substr(9));
      const uint64_t length = std::stoull(line.substr(line.find("\"length\": ") + 10));
      ++own;
      const uint64_t block = start >> 20;
      EXPECT_NE(std::find(ownBlocks[k].begin(), ownBlocks[k].end(), block), ownBlocks[k].end())
          << line;
      EXPECT_LE(start + length, (block + 1) << 20) << line;
    }
    EXPECT_GT(own, 0u) << map.out;
  }
  ExpectBridgeGone(dir_.path());
}

TEST_F(ForeignConvert, HolesStayHolesBothWays) {
  // 64 MiB with a tenth of it data, in blocks apart.
  Must(
      "qemu-img create -q -f qcow2 sparse.qcow2 64M\n"
      "for at in 0 9 20 33 47 60; do\n"
      "  qemu-io -f qcow2 -c \"write -q -P 7 ${at}M 1M\" sparse.qcow2\n"
      "done\n"
      "qemu-io -f qcow2 -c 'write -q -P 9 62M 409k' sparse.qcow2\n"
      "$lumo convert sparse.qcow2 d.hdd -q\n"
      "$lumo convert d.hdd back.qcow2 -O qcow2 -q\n"
      "$lumo convert d.hdd back.raw -O raw -q\n"
      "qemu-img compare sparse.qcow2 back.qcow2\n"
      "qemu-img compare -F raw sparse.qcow2 back.raw\n");
  uint64_t inBundle = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(Path("d.hdd"))) {
    inBundle += AllocatedBytes(entry.path());
  }
  // 7 blocks of data; the image's header and table take one more.
  constexpr uint64_t kData = 7u << 20;
  EXPECT_LE(inBundle, kData + (2u << 20));
  EXPECT_LT(AllocatedBytes(Path("back.qcow2")), kData + (1u << 20));
  EXPECT_LT(AllocatedBytes(Path("back.raw")), kData + (1u << 20));
  EXPECT_EQ(fs::file_size(Path("back.raw")), 64u << 20);
}

TEST_F(ForeignConvert, RefusedBeforeAnythingIsWritten) {
  Must(
      "$lumo create d.hdd --size 4M -q\n"
      "qemu-img create -q -f qcow2 a.qcow2 4M\n"
      "echo keep > taken.qcow2\n"
      "mkdir bin && ln -s \"$(command -v nbdkit)\" bin/nbdkit\n"
      "mkdir old && printf '#!/bin/sh\\necho qemu-img version 4.2.1\\n' > old/qemu-img\n"
      "chmod +x old/qemu-img\n");
  struct Case {
    const char* script;
    int exitCode;
    const char* message;
  } cases[] = {
      // qemu-img missing from PATH: what to install, and nothing made.
      {"PATH=$PWD/bin $lumo convert a.qcow2 new.hdd", 1,
       "qemu-img is not installed (no qemu-img on PATH)"},
      {"PATH=$PWD/bin $lumo convert d.hdd new.qcow2 -O qcow2", 1,
       "qemu-img is not installed (no qemu-img on PATH)"},
      {"PATH=$PWD/old:$PATH $lumo convert a.qcow2 new.hdd", 1, "qemu-img 5.0 or newer"},
      {"$lumo convert d.hdd taken.qcow2 -O qcow2", 1, "taken.qcow2 exists already"},
      {"$lumo convert d.hdd new.qed -O qed", 2, "-O takes one of qcow2, vmdk"},
      {"$lumo convert d.hdd new.vmdk -O vmdk --keep-snapshots", 2,
       "--keep-snapshots needs -O qcow2"},
      {"$lumo convert a.qcow2 new.hdd --snapshot 5fbaabe3-6958-40ff-92a7-860e329aab41", 2,
       "a qcow2 image is read as it stands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const RunResult result = Script(dir_.path(), c.script);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(Path("new.hdd")));
    EXPECT_FALSE(fs::exists(Path("new.qcow2")));
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(Path("taken.qcow2")).size(), 5u);
}

TEST_F(ForeignConvert, StopRequestEndsBothProgramsAndRemovesTheHalfMadeCopy) {
  // Big enough that the copy is under way when the signal comes: the
  // script waits until the destination has grown.
  Must(
      "qemu-img create -q -f qcow2 big.qcow2 1G\n"
      "qemu-io -f qcow2 -c 'write -q -P 3 0 768M' big.qcow2\n"
      "$lumo convert big.qcow2 big.hdd -q\n");
  struct Case {
    const char* name;
    const char* convert;
    const char* grows;  // the file that grows while the copy runs
    const char* made;   // what must be gone afterwards
  } cases[] = {
      {"in", "$lumo convert big.qcow2 new.hdd -q", "new.hdd/new.hdd.0.*.hds", "new.hdd"},
      {"out", "$lumo convert big.hdd new.vdi -O vdi -q", "new.vdi", "new.vdi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result =
        Script(dir_.path(), std::string("set +e\n") + c.convert +
                                " 2>err &\npid=$!\n"
                                "for i in $(seq 500); do\n"
                                "  s=$(stat -c %b " +
                                c.grows +
                                " 2>/dev/null | head -1)\n"
                                "  [ \"${s:-0}\" -gt 40960 ] && break\n"
                                "  sleep 0.01\n"
                                "done\n"
                                "kill -INT $pid\nwait $pid\necho \"exit $?\"\ncat err\n");
    EXPECT_NE(result.out.find("exit 1"), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("cancelled by Ctrl-C"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(Path(c.made))) << result.out;
    ExpectBridgeGone(dir_.path());
    // The brackets keep pgrep from finding the shell that runs it.
    const RunResult left =
        RunShell("pgrep -f " + Quote((dir_ / "tmp").string() + "/lumo-serv[e]"), dir_.path());
    EXPECT_NE(left.exitCode, 0) << "still running: " << left.out;
  }
}

}  // namespace
}  // namespace lumo_cli_test
