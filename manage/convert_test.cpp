// Conversion through the core: a split copy across its piece boundary, a
// chain's snapshot, and a stop half way. (Raw sources: the lumo tests.)
#include "manage/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "manage/snapshot_test_support.h"

namespace {

using lumo_test::Bytes;
using lumo_test::MirroredBundle;

// 1948 blocks of 2048 sectors, so the boundary between pieces is also a boundary between blocks.
constexpr uint64_t kPiece = 3989504;

// Empty when the read comes up short, so a comparison with real data then fails.
Bytes ReadDisk(const lumo_test::fs::path& path, uint64_t sector, uint32_t count) {
  CLumoFile disk(lumo_test::ToWide(path).c_str(), nullptr, 0, 0, 0, nullptr);
  Bytes data(static_cast<size_t>(count) * 512);
  if (disk.Read(sector, data.data(), count) != count) return {};
  return data;
}

TEST(Convert, SplitCopyHoldsTheDataOnBothSidesOfThePieceBoundary) {
  lumo_test::TempDir dir;
  // A lone image whose data straddles the first piece's end.
  const Bytes data = lumo_test::Pattern(7, 0, 4096);
  lumo_test::ExpandingImage source;
  source.totalSectors = kPiece + 4096;
  // The 4096 sectors of data are cut in two: the first 2048 become block 1947, the last of the
  // first piece, and the rest block 1948, the first of the second piece.
  source.blocks = {{kPiece / 2048 - 1, Bytes(data.begin(), data.begin() + 2048 * 512)},
                   {kPiece / 2048, Bytes(data.begin() + 2048 * 512, data.end())}};
  lumo_test::WriteFileBytes(dir / "src.hds", source.Build());
  lumo_test::fs::create_directory(dir / "out.hdd");
  lumo::ConvertRequest request;
  request.source = lumo_test::ToWide(dir / "src.hds");
  request.destination = lumo_test::ToWide(dir / "out.hdd" / "out.hdd");
  request.split = true;
  lumo::ConvertReport report;
  std::string problem;
  ASSERT_TRUE(lumo::ConvertDisk(request, &report, &problem)) << problem;
  // The size is already 1950 whole blocks, so rounding up to 2048 sectors adds nothing.
  EXPECT_EQ(report.diskSectors, kPiece + 4096);
  EXPECT_EQ(report.dataBytes, data.size());
  for (uint32_t piece = 0; piece < 2; ++piece) {
    const auto image =
        dir / "out.hdd" / lumo_test::PieceName("out.hdd", piece, lumo::kBaseSnapshotGuid);
    ASSERT_TRUE(lumo_test::fs::exists(image)) << piece;
    // A block of 2048 sectors takes 1048576 bytes, which leaves as much again for what is not
    // data. A second allocated block would make the file larger.
    EXPECT_EQ(lumo_test::fs::file_size(image), 2u * 1048576) << "one data block in each piece";
  }
  // One read spans the boundary, 2048 sectors on each side of it.
  EXPECT_TRUE(ReadDisk(dir / "out.hdd" / "out.hdd", kPiece - 2048, 4096) == data);
}

// A peer may write into an image and leave its empty mark set: the blocks
// it wrote are still copied.
TEST(Convert, CopiesTheBlocksOfAnImageUnderTheEmptyMark) {
  lumo_test::TempDir dir;
  const Bytes data = lumo_test::Pattern(8, 2048, 2048);
  lumo_test::ExpandingImage source;
  source.totalSectors = 8192;
  source.flags = 1;  // the empty mark
  source.blocks = {{1, data}};
  lumo_test::WriteFileBytes(dir / "src.hds", source.Build());
  lumo_test::fs::create_directory(dir / "out.hdd");
  lumo::ConvertRequest request;
  request.source = lumo_test::ToWide(dir / "src.hds");
  request.destination = lumo_test::ToWide(dir / "out.hdd" / "out.hdd");
  lumo::ConvertReport report;
  std::string problem;
  ASSERT_TRUE(lumo::ConvertDisk(request, &report, &problem)) << problem;
  // Only block 1 holds data, so the count is exactly one block, 1048576 bytes.
  EXPECT_EQ(report.dataBytes, data.size());
  EXPECT_TRUE(ReadDisk(dir / "out.hdd" / "out.hdd", 2048, 2048) == data);
}

TEST(Convert, CopiesTheSnapshotAskedForAndStopsWhenTold) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir / "src");
  bundle.Snapshot();
  // Written after the snapshot, so the base and the newest state differ, and a copy of the wrong
  // one would not match the base's mirror.
  bundle.Write(0, 8192, 3);
  lumo_test::fs::create_directory(dir / "base.hdd");
  lumo::ConvertRequest request;
  request.source = lumo_test::ToWide(bundle.Inner());
  request.snapshot = lumo::kBaseSnapshotGuid;
  request.destination = lumo_test::ToWide(dir / "base.hdd" / "base.hdd");
  lumo::ConvertReport report;
  std::string problem;
  ASSERT_TRUE(lumo::ConvertDisk(request, &report, &problem)) << problem;
  EXPECT_TRUE(ReadDisk(dir / "base.hdd" / "base.hdd", 0, MirroredBundle::kDiskSectors) ==
              bundle.mirror[lumo::kBaseSnapshotGuid]);

  lumo_test::fs::create_directory(dir / "stopped.hdd");
  // The request is used again with its source and snapshot; the finished copy keeps its folder and
  // this one gets a new one.
  request.destination = lumo_test::ToWide(dir / "stopped.hdd" / "stopped.hdd");
  int calls = 0;
  request.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_LE(done, total);
    // True at the first call and false at the second. A count of exactly 2 shows that the copy
    // goes on after true and does not ask again after false.
    return ++calls < 2;
  };
  EXPECT_FALSE(lumo::ConvertDisk(request, &report, &problem));
  // Tells a stop asked for by the callback from a copy that failed, as both return false.
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(calls, 2);
}

}  // namespace
