// Interoperation with qemu-img as an independent peer: images it makes read
// back exactly, and images this library writes pass its check and convert
// back to what was written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "image/extension_test_support.h"
#include "image/image_file.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

constexpr uint64_t kSectors = 6 * 2048 + 300;  // a partial last block

bool HaveQemuImg() { return std::system("qemu-img --version >/dev/null 2>&1") == 0; }

// Runs `command`, returning its exit status and its output for messages.
struct Result {
  int status;
  std::string output;
};
Result Shell(const std::string& command) {
  Result r{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) r.output.append(chunk, got);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Random data with a few all-zero stretches, so the peer leaves blocks out.
Bytes RawDisk() {
  Bytes raw(kSectors * 512);
  std::mt19937 gen(20261222);
  for (auto& b : raw) b = static_cast<uint8_t>(gen());
  std::fill(raw.begin() + 2048 * 512, raw.begin() + 4096 * 512, 0);  // one whole block
  std::fill(raw.begin() + 5000 * 512, raw.begin() + 5200 * 512, 0);
  return raw;
}

class QemuInterop : public ImageTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    if (!HaveQemuImg()) GTEST_SKIP() << "qemu-img is not installed; interop with it is not tested";
  }
};

TEST_P(QemuInterop, ReadsPeerImagesAndWritesImagesThePeerAccepts) {
  TempDir dir;
  Bytes expected = RawDisk();
  WriteFileBytes(dir / "in.raw", expected);
  const std::string options = GetParam();
  Result made = Shell("qemu-img convert -f raw -O parallels " + options + " " +
                      Quoted(dir / "in.raw") + " " + Quoted(dir / "d.hds"));
  ASSERT_EQ(made.status, 0) << made.output;

  {
    auto image = MakeImage(dir.Wide("d.hds"), kSectors);
    Bytes got(expected.size(), 0xEE);
    ASSERT_EQ(image->ReadBlocks(0, got.data(), kSectors), kSectors);
    EXPECT_EQ(got, expected);

    // Into an allocated block, into a hole (partial and whole), zeros into
    // a hole, across the partial last block.
    struct Piece {
      uint64_t sector;
      uint32_t count;
      bool zeros;
    } pieces[] = {
        {10, 7, false},   {2100, 1, false}, {3000, 1096, false},        {4096, 2048, false},
        {5050, 20, true}, {5100, 8, false}, {6 * 2048 + 290, 10, false}};
    for (const auto& p : pieces) {
      const Bytes data = p.zeros ? Zeros(p.count) : Pattern(30, p.sector, p.count);
      ASSERT_EQ(image->WriteBlocks(p.sector, data.data(), p.count), p.count) << p.sector;
      std::copy(data.begin(), data.end(),
                expected.begin() + static_cast<ptrdiff_t>(p.sector * 512));
    }
    EXPECT_EQ(image->ReadBlocks(0, got.data(), kSectors), kSectors);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(cell_, 0);
  const Result check = Shell("qemu-img check -f parallels " + Quoted(dir / "d.hds"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No errors were found"), std::string::npos) << check.output;
  const Result back = Shell("qemu-img convert -f parallels -O raw " + Quoted(dir / "d.hds") + " " +
                            Quoted(dir / "out.raw"));
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(ReadFileBytes(dir / "out.raw"), expected);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, QemuInterop, ::testing::Values("", "-o cluster_size=64K"));

class QemuExtension : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    if (!HaveQemuImg() || Shell("nbdinfo --version").status != 0) {
      GTEST_SKIP() << "qemu-img or nbdinfo is not installed; bitmaps are not compared with qemu";
    }
  }
  // qemu's view of bitmap `id` of the image: its dirty extents in bytes, or
  // the error that refused it.
  static Result QemuBitmap(const fs::path& image, const std::string& id) {
    const std::string socket = (image.parent_path() / "nbd.sock").string();
    return Shell("qemu-nbd --fork -r -f parallels -k " + Quoted(socket) + " -B " + id + " " +
                 Quoted(image) + " && nbdinfo --map=qemu:dirty-bitmap:" + id +
                 " 'nbd+unix:///?socket=" + socket + "'");
  }
};

// Before the write qemu exports the bitmap; after it the header names no
// extension, so no peer can take the bitmap for the changes since a backup.
TEST_F(QemuExtension, AWriteLeavesNoBitmapForPeersToTrust) {
  TempDir dir;
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0}};
  WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), crafted));
  const std::string id = "01020304-0506-0708-090a-0b0c0d0e0f10";
  const Result before = QemuBitmap(dir / "e.hds", id);
  ASSERT_EQ(before.status, 0) << before.output;
  EXPECT_NE(before.output.find("65536    1  dirty"), std::string::npos) << before.output;
  {
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    const Bytes data = Pattern(4, 8192, 16);
    ASSERT_EQ(image->WriteBlocks(8192, data.data(), 16), 16u);
  }
  EXPECT_NE(QemuBitmap(dir / "e.hds", id).status, 0);
  // The new block went after the clusters the extension held, which are
  // now only unused space inside the file.
  const Result check = Shell("qemu-img check -f parallels " + Quoted(dir / "e.hds"));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(cell_, 0);
}

}  // namespace
}  // namespace lumo_test
