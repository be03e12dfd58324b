// Compaction of real bundles: all-zero and leaked blocks come back as
// space, every snapshot reads as before, and qemu-img finds the images clean.
#include "manage/compact.h"

#include <gtest/gtest.h>

#include <string>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "manage/image_check_test_support.h"
#include "manage/snapshot_test_support.h"
#include "tests/host_disk.h"

namespace {

using lumo_test::Bytes;
using lumo_test::MirroredBundle;
using lumo_test::fs::path;

constexpr uint64_t kMiB = 1048576;

void AppendBytes(const path& file, size_t count, uint8_t value) {
  Bytes bytes = lumo_test::ReadFileBytes(file);
  bytes.insert(bytes.end(), count, value);
  lumo_test::WriteFileBytes(file, bytes);
}

TEST(Compact, GivesBackZeroAndLeakedBlocksAndKeepsEverySnapshot) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string a = bundle.Snapshot();
  bundle.Write(0, 2048, 0);     // zeros over the base's data: they must stay
  bundle.Write(2048, 2048, 7);  // a block...
  bundle.Write(2048, 2048, 0);  // ...that ends all zero over nothing
  bundle.Write(6144, 2048, 8);
  bundle.Write(8192, 2048, 0);  // zeros over the plain base: they stay
  const path top = bundle.Bundle() / lumo_test::PieceName("disk1.hdd", 0, a);
  AppendBytes(top, kMiB, 0x5A);  // what a writer killed mid-allocation leaves
  ASSERT_EQ(lumo_test::fs::file_size(top), 5 * kMiB);
  std::string report;
  EXPECT_EQ(lumo_test::QemuImgCheck(top, &report), 3) << report;  // leaked space

  lumo::CompactReport done;
  std::string problem;
  ASSERT_TRUE(lumo::CompactDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &done, &problem))
      << problem;
  EXPECT_EQ(done.images, 3u);  // the plain base has nothing to give back
  EXPECT_EQ(done.blocksDropped, 1u);
  EXPECT_EQ(done.blocksMoved, 1u);
  EXPECT_EQ(done.bytesBefore, 10 * kMiB);
  EXPECT_EQ(done.bytesAfter, 8 * kMiB);
  EXPECT_EQ(lumo_test::fs::file_size(top), 3 * kMiB);
  EXPECT_EQ(bundle.Differences(), "");
  EXPECT_EQ(lumo_test::QemuImgCheck(top, &report), 0) << report;
  EXPECT_EQ(lumo_test::CheckProblems(bundle), "");

  // Nothing more to give back the second time.
  ASSERT_TRUE(lumo::CompactDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &done, &problem));
  EXPECT_EQ(done.bytesAfter, done.bytesBefore);
  EXPECT_EQ(bundle.Differences(), "");
}

// A peer placed its blocks off the slots a packed file has: they go past
// the end before anything moves into the slots they cover.
TEST(Compact, BlocksOffTheSlotsMoveOutBeforeTheSlotsFill) {
  lumo_test::TempDir dir;
  const path bundle = dir / "peer.hdd";
  lumo_test::fs::create_directory(bundle);
  lumo_test::WriteFileBytes(bundle / "peer.hdd", {});
  lumo_test::Descriptor d;
  d.diskSize = 8192;
  d.name = "peer";
  lumo_test::DescriptorStorage s;
  s.end = 8192;
  s.images.push_back({lumo::kBaseSnapshotGuid, "Compressed", "peer.hds"});
  d.storages.push_back(s);
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  lumo_test::ExpandingImage image;
  image.totalSectors = 8192;
  image.dataOffset = 2049;  // blocks one sector off the 1 MiB slots
  image.headerDataOffset = 2048;
  image.blocks = {{1, lumo_test::Pattern(1, 2048, 2048)},
                  {3, Bytes(2048 * 512, 0)},
                  {2, lumo_test::Pattern(2, 4096, 2048)}};
  lumo_test::WriteFileBytes(bundle / "peer.hds", image.Build());
  const auto inner = lumo_test::ToWide(bundle / "peer.hdd");
  Bytes before(8192 * 512);
  {
    CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_EQ(disk.Read(0, before.data(), 8192), 8192u);
  }

  lumo::CompactReport done;
  std::string problem;
  ASSERT_TRUE(lumo::CompactDisk(inner.c_str(), &done, &problem)) << problem;
  EXPECT_EQ(done.blocksDropped, 1u);
  EXPECT_EQ(done.blocksMoved, 2u);
  EXPECT_EQ(lumo_test::fs::file_size(bundle / "peer.hds"), 3 * kMiB);
  Bytes after(8192 * 512);
  {
    CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_EQ(disk.Read(0, after.data(), 8192), 8192u);
  }
  EXPECT_TRUE(before == after);
  // With the disk closed: qemu-img honours our claim on an open image.
  std::string report;
  EXPECT_EQ(lumo_test::QemuImgCheck(bundle / "peer.hds", &report), 0) << report;
}

TEST(Compact, RefusesADiskInUse) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const auto inner = lumo_test::ToWide(bundle.Inner());
  CLumoFile open(inner.c_str(), nullptr, 0, 0, 0, nullptr);
  lumo::CompactReport done;
  std::string problem;
  EXPECT_FALSE(lumo::CompactDisk(inner.c_str(), &done, &problem));
  EXPECT_NE(problem.find("in use"), std::string::npos) << problem;
}

}  // namespace
