// Discard and zero through the disk handle, on a real chain: what reads
// back, which image then holds each block, and what the top image's file
// gives back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "manage/disk.h"
#include "manage/manage_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using lumo::Disk;
using lumo_test::Bytes;
using lumo_test::Pattern;
using lumo_test::fs::path;

using lumo_test::TrimChain;

constexpr uint32_t kBlock = TrimChain::kBlock;
constexpr uint64_t kBlockBytes = kBlock * 512;
constexpr uint64_t kSectors = TrimChain::kSectors;

enum class Holder { kNone, kBase, kTop };

class ChainDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const TrimChain chain(dir_.path());
    inner_ = chain.inner;
    top_ = chain.top;
    mirror_ = chain.mirror;
    ASSERT_TRUE(Disk::Open(lumo_test::ToWide(inner_).c_str(), Disk::Access::kWrite, &disk_).ok());
  }

  Bytes ReadAll() {
    Bytes all(kSectors * 512);
    EXPECT_TRUE(disk_->Read(0, static_cast<uint32_t>(kSectors), all.data()).ok());
    return all;
  }
  void ZeroMirror(uint64_t sector, uint64_t count) {
    std::fill(mirror_.begin() + sector * 512, mirror_.begin() + (sector + count) * 512, 0);
  }
  Holder HolderOf(uint32_t block) {
    std::vector<lumo::MappedRange> ranges;
    EXPECT_TRUE(disk_->Map(block * kBlock, kBlock, &ranges).ok());
    if (ranges.empty() || !ranges[0].allocated) return Holder::kNone;
    return path(ranges[0].image) == top_ ? Holder::kTop : Holder::kBase;
  }
  // Bytes the file system holds for the top image; its size without that
  // where it cannot tell.
  uint64_t TopSpace() const {
#ifndef _WIN32
    struct stat st;
    if (stat(top_.c_str(), &st) == 0) return static_cast<uint64_t>(st.st_blocks) * 512;
#endif
    return lumo_test::fs::file_size(top_);
  }

  lumo_test::TempDir dir_;
  path inner_;
  path top_;
  Bytes mirror_;
  std::unique_ptr<Disk> disk_;
};

TEST_F(ChainDisk, DiscardFreesWholeBlocksNoOlderSnapshotHoldsAndGivesTheirSpaceBack) {
  const uint64_t sizeBefore = lumo_test::fs::file_size(top_);
  const uint64_t spaceBefore = TopSpace();
  // From inside block 0 to the end: block 0 is cut by the range, block 1's
  // base data must stay hidden under the top's, 4 and 6 hold nothing.
  ASSERT_TRUE(disk_->Discard(1000, kSectors - 1000).ok());
  for (uint32_t b : {2u, 3u, 5u, 7u}) ZeroMirror(b * kBlock, kBlock);
  EXPECT_TRUE(ReadAll() == mirror_);
  EXPECT_EQ(HolderOf(0), Holder::kBase);
  EXPECT_EQ(HolderOf(1), Holder::kTop);
  for (uint32_t b : {2u, 3u, 5u, 7u}) EXPECT_EQ(HolderOf(b), Holder::kNone) << "block " << b;
  // Block 7 ended the file and went with its tail; 2, 3 and 5 lie before
  // block 1 and are holes now.
  EXPECT_EQ(lumo_test::fs::file_size(top_), sizeBefore - kBlockBytes);
#ifndef _WIN32
  EXPECT_LE(TopSpace(), spaceBefore - 4 * kBlockBytes);
  EXPECT_GE(TopSpace(), 2 * kBlockBytes);  // the data area and block 1
#endif
  (void)spaceBefore;

  // A new block goes after every block the file still holds, never into a
  // hole, and the table stays durable across a reopen.
  const Bytes fresh = Pattern(9, 6 * kBlock, kBlock);
  ASSERT_TRUE(disk_->Write(6 * kBlock, kBlock, fresh.data()).ok());
  std::copy(fresh.begin(), fresh.end(), mirror_.begin() + 6 * kBlockBytes);
  EXPECT_EQ(lumo_test::fs::file_size(top_), sizeBefore);
  ASSERT_TRUE(disk_->Close().ok());
  disk_.reset();
  ASSERT_TRUE(Disk::Open(lumo_test::ToWide(inner_).c_str(), Disk::Access::kWrite, &disk_).ok());
  EXPECT_TRUE(ReadAll() == mirror_);

  // The holes are nothing a check reports. Where the system cannot punch
  // (Wine), the freed blocks' space stays: a leak, never a damage.
  ASSERT_TRUE(disk_->Close().ok());
  disk_.reset();
  lumo::CheckReport report;
  ASSERT_TRUE(lumo::CheckDiskFiles(lumo_test::ToWide(inner_).c_str(), &report).ok());
  for (const lumo::Problem& problem : report.problems) {
    EXPECT_EQ(problem.kind, "unreferenced-block") << problem.text;
    EXPECT_EQ(problem.severity, lumo::Severity::kLeak) << problem.text;
  }
#ifndef _WIN32
  EXPECT_TRUE(report.problems.empty())
      << report.problems[0].kind << ": " << report.problems[0].text;
#endif
}

TEST_F(ChainDisk, ZeroFreesWritesOrRefusesAsAsked) {
  struct Case {
    const char* name;
    uint64_t sector;
    uint64_t count;
    bool mayTrim;
    bool fast;
    bool refused;       // fast, and data would have to be written
    Holder holder;      // of the first block touched, afterwards
    int64_t topGrowth;  // the top file's size change, in blocks
  } cases[] = {
      {"held by the top alone, may trim", 3 * kBlock, kBlock, true, false, false, Holder::kNone, 0},
      {"held by the top alone, no trim", 3 * kBlock, kBlock, false, false, false, Holder::kTop, 0},
      {"no trim, fast", 3 * kBlock, kBlock, false, true, true, Holder::kTop, 0},
      {"may trim, fast", 3 * kBlock, kBlock, true, true, false, Holder::kNone, 0},
      {"the last block, may trim", 7 * kBlock, kBlock, true, false, false, Holder::kNone, -1},
      {"held by the base alone, fast", 0, kBlock, true, true, true, Holder::kBase, 0},
      // Zeros over the base's data must be written into the top to hide it.
      {"held by the base alone", 0, kBlock, true, false, false, Holder::kTop, 1},
      {"held by both, may trim", kBlock, kBlock, true, false, false, Holder::kTop, 0},
      {"held by neither, fast", 4 * kBlock, kBlock, false, true, false, Holder::kNone, 0},
      {"part of a block, fast", 3 * kBlock + 8, 100, true, true, true, Holder::kTop, 0},
      {"part of a block", 3 * kBlock + 8, 100, true, false, false, Holder::kTop, 0},
  };
  const Bytes original = mirror_;
  const uint64_t sizeBefore = lumo_test::fs::file_size(top_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lumo::Status zeroed = disk_->Zero(c.sector, c.count, c.mayTrim, c.fast);
    if (c.refused) {
      EXPECT_FALSE(zeroed.ok());
      EXPECT_EQ(zeroed.code(), lumo::kNotSupportedCode) << zeroed.message();
    } else {
      EXPECT_TRUE(zeroed.ok()) << zeroed.message();
      ZeroMirror(c.sector, c.count);
    }
    EXPECT_TRUE(ReadAll() == mirror_);
    EXPECT_EQ(HolderOf(static_cast<uint32_t>(c.sector / kBlock)), c.holder);
    EXPECT_EQ(static_cast<int64_t>(lumo_test::fs::file_size(top_)),
              static_cast<int64_t>(sizeBefore) + c.topGrowth * static_cast<int64_t>(kBlockBytes));

    // Each case starts from the chain as built.
    ASSERT_TRUE(disk_->Close().ok());
    disk_.reset();
    SetUp();
    ASSERT_TRUE(mirror_ == original);
  }
}

TEST_F(ChainDisk, DiscardAndZeroRefuseWhatWritesWouldBeRefused) {
  EXPECT_EQ(disk_->Discard(kSectors - 10, 20).code(), ERR_SECTOR_RANGE);
  EXPECT_EQ(disk_->Zero(kSectors, 1, true, false).code(), ERR_SECTOR_RANGE);
  EXPECT_TRUE(disk_->Discard(0, 0).ok());
  ASSERT_TRUE(disk_->Close().ok());
  disk_.reset();

  // Opened for reading alone; and the older snapshot, which has a child.
  const path base = TrimChain(dir_.path()).base;
  for (const auto& open :
       {std::make_pair(inner_, Disk::Access::kRead), std::make_pair(base, Disk::Access::kWrite)}) {
    std::unique_ptr<Disk> disk;
    ASSERT_TRUE(Disk::Open(lumo_test::ToWide(open.first).c_str(), open.second, &disk).ok());
    EXPECT_EQ(disk->Discard(0, kSectors).code(), ERR_READ_ONLY);
    // Refused even where nothing would be written.
    EXPECT_EQ(disk->Zero(4 * kBlock, kBlock, false, false).code(), ERR_READ_ONLY);
    EXPECT_EQ(disk->Zero(4 * kBlock, kBlock, true, true).code(), ERR_READ_ONLY);
  }
  std::unique_ptr<Disk> disk;
  ASSERT_TRUE(Disk::Open(lumo_test::ToWide(inner_).c_str(), Disk::Access::kRead, &disk).ok());
  Bytes all(kSectors * 512);
  ASSERT_TRUE(disk->Read(0, static_cast<uint32_t>(kSectors), all.data()).ok());
  EXPECT_TRUE(all == mirror_);
}

// Across storages: each storage's piece is judged by its own chain. In the
// first storage the top's block 1 goes (its base does not hold it); the
// second storage's top sits on a plain base, which holds every block.
TEST(SplitDiscard, EachStorageIsJudgedByItsOwnChain) {
  lumo_test::TempDir dir;
  const lumo_test::SplitChainBundle bundle(dir.path());
  std::unique_ptr<Disk> disk;
  ASSERT_TRUE(
      Disk::Open(lumo_test::ToWide(bundle.Inner()).c_str(), Disk::Access::kWrite, &disk).ok());
  Bytes expected = Pattern(1, 0, 2048);
  expected.resize(4096 * 512, 0);  // block 1 freed
  const Bytes plain = Pattern(3, 0, 4096);
  expected.insert(expected.end(), plain.begin(), plain.end());
  const uint64_t topSize = lumo_test::fs::file_size(bundle.Image(1, true));

  ASSERT_TRUE(disk->Discard(0, 8192).ok());
  // Over the plain base, zeros must be written: not fast.
  EXPECT_EQ(disk->Zero(2048, 4096, true, true).code(), lumo::kNotSupportedCode);
  ASSERT_TRUE(disk->Zero(2048, 4096, true, false).ok());
  std::fill(expected.begin() + 4096 * 512, expected.begin() + 6144 * 512, 0);
  Bytes all(8192 * 512);
  ASSERT_TRUE(disk->Read(0, 8192, all.data()).ok());
  EXPECT_TRUE(all == expected);
  ASSERT_TRUE(disk->Close().ok());
  EXPECT_EQ(lumo_test::fs::file_size(bundle.Image(1, true)), topSize + kBlockBytes);
  EXPECT_TRUE(lumo_test::ReadFileBytes(bundle.Image(1, false)) == plain);
}

}  // namespace
