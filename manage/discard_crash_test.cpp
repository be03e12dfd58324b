// Discards judged by qemu-img and survived: the images a discard leaves are
// clean, compaction closes its holes, and a discard killed (SIGKILL) at one
// file call after another leaves a disk that opens and reads each block as
// before or as zeros.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "manage/disk.h"
#include "manage/manage_test_support.h"
#include "platform/platform_test_helper.h"
#include "tests/host_disk.h"

namespace {

using lumo::Disk;
using lumo_test::Bytes;
using lumo_test::TrimChain;
using lumo_test::fs::path;

constexpr uint64_t kBlockBytes = TrimChain::kBlock * 512;
// The top's blocks that no older snapshot holds: what a discard frees.
constexpr uint32_t kFreed[] = {2, 3, 5, 7};

Bytes ReadDisk(const path& inner) {
  std::unique_ptr<Disk> disk;
  if (!Disk::Open(lumo_test::ToWide(inner).c_str(), Disk::Access::kRead, &disk).ok()) return {};
  Bytes all(TrimChain::kSectors * 512);
  if (!disk->Read(0, static_cast<uint32_t>(TrimChain::kSectors), all.data()).ok()) return {};
  return all;
}

bool DiscardAll(const path& inner) {
  std::unique_ptr<Disk> disk;
  return Disk::Open(lumo_test::ToWide(inner).c_str(), Disk::Access::kWrite, &disk).ok() &&
         disk->Discard(0, TrimChain::kSectors).ok() && disk->Close().ok();
}

Bytes Freed(Bytes mirror) {
  for (uint32_t b : kFreed) {
    std::fill(mirror.begin() + b * kBlockBytes, mirror.begin() + (b + 1) * kBlockBytes, 0);
  }
  return mirror;
}

TEST(DiscardImages, QemuImgFindsThemCleanAndCompactClosesTheHoles) {
  lumo_test::TempDir dir;
  const TrimChain chain(dir.path());
  const uint64_t before = lumo_test::fs::file_size(chain.top);
  ASSERT_TRUE(DiscardAll(chain.inner));
  EXPECT_TRUE(ReadDisk(chain.inner) == Freed(chain.mirror));
  std::string report;
  // Holes inside, and no tail past the last block: nothing leaked.
  EXPECT_EQ(lumo_test::QemuImgCheck(chain.top, &report), 0) << report;
  EXPECT_EQ(lumo_test::QemuImgCheck(chain.base, &report), 0) << report;
  EXPECT_EQ(lumo_test::fs::file_size(chain.top), before - kBlockBytes);

  // Block 1 moves into the first hole, and the file ends after it.
  lumo::CompactReport compacted;
  ASSERT_TRUE(lumo::CompactDiskImages(lumo_test::ToWide(chain.inner).c_str(), &compacted).ok());
  EXPECT_EQ(compacted.blocksMoved, 1u);
  EXPECT_EQ(lumo_test::fs::file_size(chain.top), 2 * kBlockBytes);
  EXPECT_TRUE(ReadDisk(chain.inner) == Freed(chain.mirror));
  EXPECT_EQ(lumo_test::QemuImgCheck(chain.top, &report), 0) << report;
  lumo::CheckReport check;
  ASSERT_TRUE(lumo::CheckDiskFiles(lumo_test::ToWide(chain.inner).c_str(), &check).ok());
  EXPECT_TRUE(check.problems.empty()) << check.problems[0].kind;
}

// A punch the file system refuses leaves the space held, never the data
// wrong: the discard still succeeds, and what is left is a leak that a
// check names and compaction gives back.
TEST(DiscardImages, APunchRefusedLeavesALeakNotADamage) {
  lumo_test::TempDir dir;
  const TrimChain chain(dir.path());
  lumo_test::FailNthCall(lumo_test::kFaultControl, 2);  // the first block's punch
  ASSERT_TRUE(DiscardAll(chain.inner));
  const bool fired = lumo_test::FaultFired();
  lumo_test::ClearFaults();
  ASSERT_TRUE(fired);
  EXPECT_TRUE(ReadDisk(chain.inner) == Freed(chain.mirror));
  lumo::CheckReport check;
  ASSERT_TRUE(lumo::CheckDiskFiles(lumo_test::ToWide(chain.inner).c_str(), &check).ok());
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_EQ(check.problems[0].kind, "unreferenced-block");
  EXPECT_EQ(check.problems[0].severity, lumo::Severity::kLeak);
  lumo::CompactReport compacted;
  ASSERT_TRUE(lumo::CompactDiskImages(lumo_test::ToWide(chain.inner).c_str(), &compacted).ok());
  EXPECT_TRUE(ReadDisk(chain.inner) == Freed(chain.mirror));
  ASSERT_TRUE(lumo::CheckDiskFiles(lumo_test::ToWide(chain.inner).c_str(), &check).ok());
  EXPECT_TRUE(check.problems.empty()) << check.problems[0].kind;
}

// Runs a discard of the whole disk in a child under the plan `nth`
// (INT_MAX: count only); its exit status, and the calls it counted.
int DiscardInChild(const path& inner, int nth, int* counted) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::unique_ptr<Disk> disk;
    if (!Disk::Open(lumo_test::ToWide(inner).c_str(), Disk::Access::kWrite, &disk).ok()) _exit(2);
    constexpr unsigned kCalls = lumo_test::kFaultAll | lumo_test::kFaultControl;
    if (nth == INT_MAX) {
      lumo_test::FailNthCall(kCalls, nth);
    } else {
      lumo_test::KillAtNthCall(kCalls, nth);
    }
    const bool done = disk->Discard(0, TrimChain::kSectors).ok() && disk->Close().ok();
    const int calls = lumo_test::CountedCalls();
    if (write(ends[1], &calls, sizeof calls) != sizeof calls) _exit(3);
    _exit(done ? 0 : 1);
  }
  close(ends[1]);
  int calls = 0;
  if (read(ends[0], &calls, sizeof calls) == sizeof calls) *counted = calls;
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DiscardCrash, AKilledDiscardLeavesEachBlockAsBeforeOrZeros) {
  lumo_test::TempDir dir;
  int total = 0;
  {
    const TrimChain chain(dir.path());
    ASSERT_EQ(DiscardInChild(chain.inner, INT_MAX, &total), 0);
    ASSERT_GT(total, 4);
  }
  for (int nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("killed at call " + std::to_string(nth) + " of " + std::to_string(total));
    const TrimChain chain(dir.path());
    const Bytes base = lumo_test::ReadFileBytes(chain.base);
    const Bytes descriptor =
        lumo_test::ReadFileBytes(chain.inner.parent_path() / "DiskDescriptor.xml");
    int ignored = 0;
    EXPECT_EQ(DiscardInChild(chain.inner, nth, &ignored), 128 + SIGKILL);

    const Bytes read = ReadDisk(chain.inner);
    ASSERT_EQ(read.size(), chain.mirror.size()) << "the disk does not open or read";
    for (uint32_t b = 0; b < TrimChain::kBlocks; ++b) {
      const auto at = [b](const Bytes& bytes) {
        return Bytes(bytes.begin() + b * kBlockBytes, bytes.begin() + (b + 1) * kBlockBytes);
      };
      const bool freeable = std::find(std::begin(kFreed), std::end(kFreed), b) != std::end(kFreed);
      const bool asBefore = at(read) == at(chain.mirror);
      EXPECT_TRUE(asBefore || (freeable && at(read) == Bytes(kBlockBytes, 0)))
          << "block " << b << " reads neither as before nor as a freed block";
    }
    EXPECT_TRUE(lumo_test::ReadFileBytes(chain.base) == base) << "the base changed";
    EXPECT_TRUE(lumo_test::ReadFileBytes(chain.inner.parent_path() / "DiskDescriptor.xml") ==
                descriptor);
    // Killed after the table went out and before the tail was cut, the
    // freed tail is space no entry uses: a leak (3), never a corruption.
    std::string report;
    const int checked = lumo_test::QemuImgCheck(chain.top, &report);
    EXPECT_TRUE(checked == 0 || checked == 3) << report;
    lumo::CheckReport check;
    ASSERT_TRUE(lumo::RepairDiskFiles(lumo_test::ToWide(chain.inner).c_str(), &check).ok());
    EXPECT_EQ(check.Remaining(lumo::Severity::kCorruption) + check.Remaining(lumo::Severity::kLeak),
              0u);
    EXPECT_EQ(lumo_test::QemuImgCheck(chain.top, &report), 0) << report;
    EXPECT_TRUE(ReadDisk(chain.inner) == read) << "repair changed what the disk reads";
  }
}

}  // namespace
