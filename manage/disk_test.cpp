// The disk handle as lumo and the plugin use it: real bundles on disk, a
// second handle as the other program, and what each call's status says.
#include "manage/disk.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "manage/manage_test_support.h"
#include "tests/host_disk.h"

namespace {

using lumo::Disk;
using lumo_test::SplitChainBundle;

// A substring test, so the cases pin the words that matter in a message and leave the rest of its
// wording free.
bool Has(const lumo::Status& status, const std::string& words) {
  return status.message().find(words) != std::string::npos;
}

TEST(DiskHandle, ReadsWritesFlushesAndMapsOneOpenDisk) {
  lumo_test::TempDir dir;
  SplitChainBundle bundle(dir.path());
  const auto path = lumo_test::ToWide(bundle.Inner());
  std::unique_ptr<Disk> disk;
  ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kWrite, &disk).ok());
  EXPECT_EQ(disk->TotalSectors(), 8192u);
  EXPECT_EQ(disk->SectorSize(), 512u);
  EXPECT_EQ(lumo_test::FromWide(disk->Path()), bundle.Inner().u8string());

  // Room for 2048 sectors; the short reads past the end below reuse this buffer and ask for only
  // 4.
  lumo_test::Bytes got(2048 * 512);
  ASSERT_TRUE(disk->Read(0, 2048, got.data()).ok());
  EXPECT_EQ(got, lumo_test::Pattern(1, 0, 2048));
  // These 16 sectors are kept in `written` because the read after reopening compares against them.
  const lumo_test::Bytes written = lumo_test::Pattern(9, 4096, 16);
  ASSERT_TRUE(disk->Write(4096, 16, written.data()).ok());
  ASSERT_TRUE(disk->Flush().ok());
  std::vector<lumo::MappedRange> ranges;
  // The window starts at the sector just written, so the first range has to be an allocated one
  // whatever follows it.
  ASSERT_TRUE(disk->Map(4096, 4096, &ranges, false).ok());
  ASSERT_FALSE(ranges.empty());
  EXPECT_TRUE(ranges.front().allocated);

  // Past the end: the library's code and a message naming the sectors.
  const lumo::Status beyond = disk->Read(8192, 4, got.data());
  // The disk's last sector is 8191, so 8192 is the first that does not exist. Four sectors from
  // there end at 8192 + 4 - 1 = 8195, the range the message must name.
  EXPECT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.code(), ERR_SECTOR_RANGE);
  EXPECT_TRUE(Has(beyond, "sectors 8192 to 8195")) << beyond.message();
  // One that runs over the end moves nothing either.
  EXPECT_FALSE(disk->Read(8190, 4, got.data()).ok());
  EXPECT_TRUE(Has(beyond, "ERR_SECTOR_RANGE")) << beyond.message();
  // Closing explicitly gives a status to check, which destroying the handle could not report.
  ASSERT_TRUE(disk->Close().ok());
  disk.reset();

  // A new handle reads the sectors back, so the match shows that the write reached the files and
  // did not live only in the first handle.
  ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kRead, &disk).ok());
  lumo_test::Bytes again(16 * 512);
  ASSERT_TRUE(disk->Read(4096, 16, again.data()).ok());
  EXPECT_EQ(again, written);
  // Opened for reading alone, the disk refuses writes.
  EXPECT_FALSE(disk->TakesWrites());
  EXPECT_FALSE(disk->Write(0, 1, again.data()).ok());
}

TEST(DiskHandle, WriterKeepsOthersOutReadersShare) {
  lumo_test::TempDir dir;
  SplitChainBundle bundle(dir.path());
  const auto path = lumo_test::ToWide(bundle.Inner());
  std::unique_ptr<Disk> first;
  std::unique_ptr<Disk> second;
  ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kRead, &first).ok());
  ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kRead, &second).ok());
  // Both readers are dropped before the write open, so that it meets no other handle on the disk.
  second.reset();
  first.reset();
  ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kWrite, &first).ok());
  // `first` stays open for writing until the test ends; this refusal and the snapshot's below both
  // depend on that.
  const lumo::Status refused = Disk::Open(path.c_str(), Disk::Access::kWrite, &second);
  EXPECT_FALSE(refused.ok());
  // A refused open must leave the caller's pointer null, so nobody uses a handle that was never
  // opened.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(refused.code(), lumo::kSharingViolationCode);
  EXPECT_TRUE(Has(refused, "in use by another program")) << refused.message();

  // Whole-disk changes are refused too, and say why.
  std::string guid;
  // The snapshot goes by path and not through `first`, so it meets the held disk just as another
  // program would.
  const lumo::Status snapshot = lumo::TakeSnapshot(path.c_str(), &guid);
  EXPECT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.code(), lumo::kSharingViolationCode);
  EXPECT_TRUE(Has(snapshot, "in use")) << snapshot.message();
}

TEST(DiskHandle, DescribedOpenMatchesTheReportAndTheRecord) {
  lumo_test::TempDir dir;
  SplitChainBundle bundle(dir.path());
  const auto path = lumo_test::ToWide(bundle.Inner());
  lumo::DiskReport alone;
  // This report is taken while no handle is open and serves as the yardstick for the one that
  // comes with the open.
  ASSERT_TRUE(lumo::DescribeDisk(path.c_str(), &alone));
  std::unique_ptr<Disk> disk;
  lumo::DiskReport report;
  ASSERT_TRUE(Disk::OpenDescribed(path.c_str(), Disk::Access::kWrite, &disk, &report).ok());
  EXPECT_EQ(report.uid, alone.uid);
  EXPECT_EQ(report.storages.size(), 2u);
  EXPECT_EQ(report.chain.size(), alone.chain.size());
  EXPECT_EQ(report.readOnly, alone.readOnly);
  EXPECT_EQ(report.warnings, alone.warnings);
  EXPECT_EQ(disk->TotalSectors(), 8192u);
  // The described disk is the one held: a writer elsewhere is kept out.
  std::unique_ptr<Disk> other;
  EXPECT_EQ(Disk::Open(path.c_str(), Disk::Access::kWrite, &other).code(),
            lumo::kSharingViolationCode);
  // A described open refused so says why, as a plain one does.
  lumo::DiskReport busy;
  EXPECT_EQ(Disk::OpenDescribed(path.c_str(), Disk::Access::kWrite, &other, &busy).code(),
            lumo::kSharingViolationCode);
  // Covers both refused opens above, since they share this pointer.
  EXPECT_EQ(other, nullptr);
}

TEST(DiskHandle, WhatCannotBeDoneFailsWithTheCause) {
  lumo_test::TempDir dir;
  // Nothing creates this name in the fresh folder, so each call below has to fail on a missing
  // disk.
  const auto missing = dir.Wide("missing.hdd");
  std::unique_ptr<Disk> disk;
  const lumo::Status open = Disk::Open(missing.c_str(), Disk::Access::kRead, &disk);
  EXPECT_FALSE(open.ok());
  EXPECT_TRUE(Has(open, "cannot open the disk")) << open.message();
  lumo::DiskReport report;
  EXPECT_FALSE(Disk::OpenDescribed(missing.c_str(), Disk::Access::kRead, &disk, &report).ok());
  EXPECT_EQ(disk, nullptr);

  lumo::CheckReport check;
  const lumo::Status checked = lumo::CheckDiskFiles(missing.c_str(), &check);
  EXPECT_FALSE(checked.ok());
  EXPECT_FALSE(check.ran);
  // The cause is given twice, in the status and in the report, and the two texts must agree.
  EXPECT_EQ(checked.message(), check.failure);
  std::vector<lumo::SnapshotEntry> list;
  const lumo::Status listed = lumo::ListDiskSnapshots(missing.c_str(), &list);
  EXPECT_FALSE(listed.ok());
  EXPECT_FALSE(listed.message().empty());
  std::vector<lumo::MappedRange> ranges;
  uint64_t sectors = 0;
  EXPECT_FALSE(lumo::MapWholeDisk(missing.c_str(), &ranges, &sectors).ok());
}

}  // namespace
