// Created disks checked by qemu-img, an independent reader of the image
// format. Skipped when qemu-img is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::TempDir;
namespace fs = std::filesystem;

const char* const kBase = lumo::kBaseSnapshotGuid;
const uint8_t kUid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The test's own copy of the name creation gives piece `index`, so a change in the naming scheme
// shows up as a missing file.
fs::path ImagePath(const TempDir& dir, uint32_t index) {
  return dir / lumo_test::PieceName("disk.hdd", index, kBase);
}

// For the shell popen starts: quotes keep a path with spaces one word. The path itself must hold
// no single quote.
std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a command; its exit status and what it printed.
int RunCommand(const std::string& command, std::string* output = nullptr) {
  // stderr joins stdout, so a failed check can show the tool's own message.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // Called after the pipe is read to its end, so the child cannot block on a full pipe while it is
  // waited for.
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  // -1 stands for a command that did not exit by itself, such as one ended by a signal. A program
  // the shell cannot find exits with 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QemuInterop : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (RunCommand("qemu-img --version") != 0) GTEST_SKIP() << "qemu-img is not installed";
  }
  void ExpectCheckClean(const fs::path& image) {
    std::string out;
    // qemu-img check exits with 0 for a consistent image and with other codes for corruption or
    // leaked clusters, so both fail here.
    EXPECT_EQ(RunCommand("qemu-img check -f parallels " + Quoted(image), &out), 0) << out;
  }
  // Sectors [first, first + count) of one image, as qemu-img reads them.
  Bytes QemuRead(const fs::path& image, uint64_t first, uint64_t count) {
    const fs::path raw = dir_ / "read.raw";
    std::string out;
    // Its count includes the blocks skipped.
    EXPECT_EQ(RunCommand("qemu-img dd -f parallels -O raw bs=512 skip=" + std::to_string(first) +
                             " count=" + std::to_string(first + count) + " if=" + Quoted(image) +
                             " of=" + Quoted(raw),
                         &out),
              0)
        << out;
    // No output file gives empty bytes, so the caller's comparison fails.
    Bytes bytes = fs::exists(raw) ? lumo_test::ReadFileBytes(raw) : Bytes();
    // Removed so that a later failed read cannot pick up this one's bytes.
    fs::remove(raw);
    return bytes;
  }
  TempDir dir_;
};

// 10485760 sectors make two full pieces of 3989504 and a last one of 2506752. Sector 10485752 is
// therefore sector 2506744 of piece 2.
TEST_F(QemuInterop, CreatedSplitDiskChecksCleanBeforeAndAfterWrites) {
  const lumo_test::WString inner = dir_.Wide("disk.hdd");
  ASSERT_EQ(CreateLumoFile(inner.c_str(), nullptr, 10485760, 0, 1, kUid, nullptr, nullptr), 1);
  for (uint32_t i = 0; i < 3; ++i) ExpectCheckClean(ImagePath(dir_, i));

  // Across the boundary between pieces 0 and 1, and into the last piece.
  const Bytes pattern = lumo_test::Pattern(11, 3989504 - 4, 8);
  LumoIOObject* disk = CreateLumoIOObject(inner.c_str(), nullptr);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->slots->WriteSectors(disk, 3989504 - 4, 8, pattern.data()), 1u);
  EXPECT_EQ(disk->slots->WriteSectors(disk, 10485760 - 8, 8, pattern.data()), 1u);
  // Destroyed first, so qemu-img sees the images as a closed disk leaves them.
  disk->slots->Destroy(disk, 1);

  for (uint32_t i = 0; i < 3; ++i) ExpectCheckClean(ImagePath(dir_, i));
  const size_t half = 4 * 512;
  EXPECT_EQ(QemuRead(ImagePath(dir_, 0), 3989504 - 4, 4),
            Bytes(pattern.begin(), pattern.begin() + half));
  EXPECT_EQ(QemuRead(ImagePath(dir_, 1), 0, 4), Bytes(pattern.begin() + half, pattern.end()));
  EXPECT_EQ(QemuRead(ImagePath(dir_, 2), 2506752 - 8, 8), pattern);
  // Sectors 4 to 7 share a 2048-sector block with the four just written, and the rest of a newly
  // allocated block must read as zeros.
  EXPECT_EQ(QemuRead(ImagePath(dir_, 1), 4, 4), Bytes(half, 0));
}

TEST_F(QemuInterop, CreatedWholeDiskChecksCleanAndReadsBack) {
  const lumo_test::WString inner = dir_.Wide("disk.hdd");
  ASSERT_EQ(CreateLumoFile(inner.c_str(), nullptr, 4194304, 0, 0, kUid, nullptr, nullptr), 1);
  ExpectCheckClean(ImagePath(dir_, 0));
  const Bytes pattern = lumo_test::Pattern(5, 2047, 2);
  LumoIOObject* disk = CreateLumoIOObject(inner.c_str(), nullptr);
  ASSERT_NE(disk, nullptr);
  // Sector 2047 ends the first 2048-sector block and 2048 starts the second, so one call has to
  // allocate both.
  EXPECT_EQ(disk->slots->WriteSectors(disk, 2047, 2, pattern.data()), 1u);  // two blocks
  disk->slots->Destroy(disk, 1);
  ExpectCheckClean(ImagePath(dir_, 0));
  EXPECT_EQ(QemuRead(ImagePath(dir_, 0), 2047, 2), pattern);
}

// 4292870144 is the largest size that keeps the sector-addressed magic; one block more,
// 4292872192, takes the other. The images are expanding, so these 2 TiB disks cost little more
// than their tables.
TEST_F(QemuInterop, BothMagicsGiveTheSizeWritten) {
  // Just below and just above the size where the header's magic changes.
  for (uint64_t sectors : {4292870144ull, 4292872192ull}) {
    SCOPED_TRACE(sectors);
    TempDir dir;
    ASSERT_EQ(CreateLumoFile(dir.Wide("disk.hdd").c_str(), nullptr, sectors, 0, 0, kUid, nullptr,
                             nullptr),
              1);
    std::string out;
    ASSERT_EQ(
        RunCommand("qemu-img info -f parallels --output=json " + Quoted(ImagePath(dir, 0)), &out),
        0)
        << out;
    // qemu-img reports bytes: 4292870144 sectors are 2197949513728.
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(sectors * 512)), std::string::npos)
        << out;
  }
}

}  // namespace
