// qemu-img as a peer: parallels images it writes read back through lumo
// byte for byte, and the images lumo writes pass its checks and convert to
// the same bytes lumo exports.
#include <gtest/gtest.h>

#include "common/guid.h"
#include "tests/fixture.h"
#include "tools/lumo/run_lumo_test_helper.h"

namespace lumo_cli_test {
namespace {

using lumo_test::Bytes;
using lumo_test::Pattern;
using lumo_test::WriteFileBytes;

constexpr uint64_t kPiece = 3989504;
const char* const kBaseGuid = lumo::kBaseSnapshotGuid;
const char kNullGuid[] = "{00000000-0000-0000-0000-000000000000}";

class QemuInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunShell("qemu-img --version", dir_.path()).exitCode != 0) {
      GTEST_SKIP() << "qemu-img not found: the interop tests with qemu-img are skipped "
                      "(it comes with the Debian package qemu-utils)";
    }
  }

  // Runs a command and fails the test, showing its output, unless it exits 0.
  void Must(const std::string& command) {
    const RunResult result = RunShell(command, dir_.path());
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.out << result.err;
  }
  std::string Lumo() const { return Quote(std::string(LUMO_EXECUTABLE)); }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  lumo_test::TempDir dir_;
};

// A raw image with data, a hole, more data, and a length that ends neither
// on a cluster nor on a sector.
Bytes SourceImage() {
  Bytes data = Pattern(11, 0, 2048);  // 1 MiB
  data.resize(5 * 524288, 0);         // a hole to 2.5 MiB
  const Bytes tail = Pattern(12, 5120, 6600);
  data.insert(data.end(), tail.begin(), tail.end());
  data.resize(6000000);
  return data;
}

TEST_F(QemuInterop, ImagesMadeByQemuImgExportByteExact) {
  const Bytes source = SourceImage();
  WriteFileBytes(Path("source.raw"), source);
  Bytes expected = source;
  expected.resize((source.size() + 511) / 512 * 512, 0);
  WriteFileBytes(Path("expected.raw"), expected);
  const uint64_t sectors = expected.size() / 512;

  struct Case {
    const char* name;
    const char* options;  // for qemu-img convert -O parallels
    uint32_t blockSize;   // sectors per cluster
    bool inBundle;        // wrapped in a bundle whose descriptor names the block size
  } cases[] = {
      {"lone", "", 2048, false},
      {"bundle", "", 2048, true},
      {"lone-small-clusters", "-o cluster_size=64K", 128, false},
      {"small-clusters", "-o cluster_size=64K", 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string(c.name) + ".hdd";
    fs::create_directory(Path(folder));
    const std::string image = folder + "/" + c.name + ".hds";
    Must("qemu-img convert -f raw -O parallels " + std::string(c.options) + " source.raw " + image);
    Must("qemu-img convert -f parallels -O raw " + image + " " + c.name + ".qemu.raw");

    std::string disk = image;
    if (c.inBundle) {
      lumo_test::Bundle bundle;  // around the image qemu-img wrote
      bundle.name = folder;
      lumo_test::Descriptor& descriptor = bundle.descriptor;
      descriptor.diskSize = sectors;
      descriptor.cylinders = sectors / 16 / 32;
      descriptor.name = c.name;
      descriptor.storages = {
          {0, sectors, c.blockSize, {{kBaseGuid, "Compressed", std::string(c.name) + ".hds"}}}};
      descriptor.shots = {{kBaseGuid, kNullGuid}};
      bundle.Write(Path(folder));
      disk = folder;
    }
    Must(Lumo() + " export " + disk + " " + c.name + ".lumo.raw --quiet");
    EXPECT_TRUE(SameContent(Path(std::string(c.name) + ".lumo.raw"),
                            Path(std::string(c.name) + ".qemu.raw")))
        << "lumo and qemu-img read " << image << " differently";
    EXPECT_TRUE(SameContent(Path(std::string(c.name) + ".lumo.raw"), Path("expected.raw")));
  }
}

TEST_F(QemuInterop, SplitDiskMadeByLumoPassesQemuImgCheckAndConvertsAlike) {
  Must(Lumo() + " create disk1.hdd --size " + std::to_string(kPiece + 6144) + "s --split --quiet");
  WriteFileBytes(Path("head.raw"), Pattern(21, 0, 4101));
  WriteFileBytes(Path("across.raw"), Pattern(22, kPiece - 3000, 6000));
  Must(Lumo() + " import disk1.hdd head.raw --quiet");
  Must(Lumo() + " import disk1.hdd across.raw --quiet --at " + std::to_string(kPiece - 3000));

  struct Piece {
    uint64_t start;
    uint64_t count;
  } pieces[] = {{0, kPiece}, {kPiece, 6144}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    const std::string image = "disk1.hdd/" + lumo_test::PieceName("disk1.hdd", i, kBaseGuid);
    ASSERT_TRUE(fs::exists(Path(image)));
    Must("qemu-img check -f parallels " + Quote(image));
    const std::string qemuRaw = "piece" + std::to_string(i) + ".qemu.raw";
    const std::string lumoRaw = "piece" + std::to_string(i) + ".lumo.raw";
    Must("qemu-img convert -f parallels -O raw " + Quote(image) + " " + qemuRaw);
    Must(Lumo() + " export disk1.hdd " + lumoRaw + " --quiet --start " +
         std::to_string(pieces[i].start) + " --count " + std::to_string(pieces[i].count));
    EXPECT_EQ(fs::file_size(Path(qemuRaw)), pieces[i].count * 512);
    EXPECT_TRUE(SameContent(Path(qemuRaw), Path(lumoRaw)))
        << "qemu-img's conversion of " << image << " differs from lumo's export of its sectors";
  }
}

// qemu writes into a disk lumo made without clearing the image's empty mark;
// what it wrote must still read back through lumo.
TEST_F(QemuInterop, QemuWritesIntoALumoDiskReadBack) {
  Must(Lumo() + " create disk1.hdd --size 8M --quiet");
  const std::string image = "disk1.hdd/" + lumo_test::PieceName("disk1.hdd", 0, kBaseGuid);
  Must("qemu-io -f parallels -c 'write -P 0x5a 1M 64k' -c 'write -P 0x17 5M 1M' " + Quote(image));
  Must("qemu-img convert -f parallels -O raw " + Quote(image) + " qemu.raw");
  Must(Lumo() + " export disk1.hdd lumo.raw --quiet");
  EXPECT_TRUE(SameContent(Path("qemu.raw"), Path("lumo.raw")));
  const lumo_test::Bytes exported = lumo_test::ReadFileBytes(Path("lumo.raw"));
  ASSERT_EQ(exported.size(), 8u << 20);
  EXPECT_EQ(exported[(1u << 20) + 100], 0x5a);
  EXPECT_EQ(exported[(5u << 20) + 100], 0x17);
}

// An image qemu-img made and wrote is a source like any other, and the
// snapshot lumo then takes of the copy leaves images qemu-img finds sound.
TEST_F(QemuInterop, QemuImageConvertsAndItsCopyTakesSnapshotsQemuImgAccepts) {
  Must("qemu-img create -q -f parallels q.hds 8M");
  Must("qemu-io -f parallels -c 'write -P 0x5a 1M 64k' -c 'write -P 0x17 5M 1M' q.hds");
  Must("qemu-img convert -f parallels -O raw q.hds q.raw");
  Must(Lumo() + " convert q.hds copy.hdd --quiet");
  Must(Lumo() + " export copy.hdd copy.raw --quiet");
  EXPECT_TRUE(SameContent(Path("q.raw"), Path("copy.raw")));

  Must(Lumo() + " snapshot create copy.hdd");
  WriteFileBytes(Path("new.raw"), Pattern(31, 0, 300));
  Must(Lumo() + " import copy.hdd new.raw --at 2100 --quiet");
  for (const auto& entry : fs::directory_iterator(Path("copy.hdd"))) {
    if (entry.path().extension() == ".hds")
      Must("qemu-img check -f parallels " + Quote(entry.path()));
  }
  Must(Lumo() + " snapshot delete copy.hdd " + std::string(kBaseGuid));
  for (const auto& entry : fs::directory_iterator(Path("copy.hdd"))) {
    if (entry.path().extension() == ".hds")
      Must("qemu-img check -f parallels " + Quote(entry.path()));
  }
}

// lumo map --output=json of a lone image lists the ranges qemu-img map does:
// the same starts, lengths, data and file offsets, depth 0 for the top. The
// blocks are written out of order, so that file order and disk order differ.
TEST_F(QemuInterop, MapInJsonAgreesWithQemuImgMap) {
  Must(Lumo() + " create disk1.hdd --size 16M --quiet");
  const std::string lumoImage = "disk1.hdd/" + lumo_test::PieceName("disk1.hdd", 0, kBaseGuid);
  Must("qemu-img create -q -f parallels q.hds 16M");
  const std::string lines =
      "print('\\n'.join('%d %d %s %s %s %s' % (r['start'], r['length'], r['data'], r['zero'], "
      "r['depth'], r.get('offset', '-')) for r in d))";
  for (const std::string& image : {lumoImage, std::string("q.hds")}) {
    Must(
        "qemu-io -f parallels -c 'write -P 0x17 9M 1536k' -c 'write -P 0x5a 1M 64k' "
        "-c 'write -P 0x33 2M 1M' " +
        Quote(image));
    const RunResult theirs =
        RunShell("qemu-img map --output=json -f parallels " + Quote(image) + " | python3 -c " +
                     Quote("import json,sys; d=json.load(sys.stdin); " + lines),
                 dir_.path());
    const RunResult ours =
        RunShell(Lumo() + " map --output=json " + Quote(image) + " | python3 -c " +
                     Quote("import json,sys; d=json.load(sys.stdin)['ranges']; " + lines),
                 dir_.path());
    ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    EXPECT_EQ(ours.out, theirs.out) << image;
    // Two runs of data (the blocks at 1M and 2M lie back to back in the file),
    // not one range of the whole disk that would agree trivially.
    size_t runs = 0;
    for (size_t at = ours.out.find(" True False "); at != std::string::npos;
         at = ours.out.find(" True False ", at + 1)) {
      ++runs;
    }
    EXPECT_EQ(runs, 2u) << ours.out;
  }
}

}  // namespace
}  // namespace lumo_cli_test
