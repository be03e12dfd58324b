// The map of a split disk with a snapshot chain against one worked out by
// hand from how the fixture lays out its images.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image/image_format.h"
#include "manage/allocation_map.h"
#include "manage/disk_check.h"
#include "manage/manage_test_support.h"
#include "manage/system_error_text.h"
#include "tests/host_disk.h"

namespace {

using lumo::MappedRange;
using lumo_test::SplitChainBundle;

std::string Show(const std::vector<MappedRange>& ranges) {
  std::string text;
  for (const MappedRange& r : ranges) {
    text += std::to_string(r.start) + "+" + std::to_string(r.count) + " " +
            (r.allocated ? lumo_test::fs::u8path(r.image).filename().u8string() + "@" +
                               std::to_string(r.offset)
                         : std::string("-")) +
            "\n";
  }
  return text;
}

TEST(MapDisk, SplitDiskWithChainNamesTheImageHoldingEachBlock) {
  lumo_test::TempDir dir;
  SplitChainBundle bundle(dir.path());
  auto disk = bundle.Open();
  struct Case {
    uint64_t first, count;
    std::string expected;
  } cases[] = {
      {0, 8192,
       "0+2048 " + SplitChainBundle::ImageName(0, false) +
           "@1048576\n"
           "2048+2048 " +
           SplitChainBundle::ImageName(0, true) +
           "@1048576\n"
           "4096+4096 " +
           SplitChainBundle::ImageName(1, false) + "@0\n"},
      // A window inside a block starts at its sector's byte.
      {100, 10, "100+10 " + SplitChainBundle::ImageName(0, false) + "@1099776\n"},
      {4000, 200,
       "4000+96 " + SplitChainBundle::ImageName(0, true) + "@" +
           std::to_string(1048576 + (4000 - 2048) * 512) +
           "\n"
           "4096+104 " +
           SplitChainBundle::ImageName(1, false) + "@0\n"},
      {8192, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<MappedRange> ranges;
    ASSERT_TRUE(lumo::MapDisk(*disk, c.first, c.count, &ranges)) << c.first;
    EXPECT_EQ(Show(ranges), c.expected) << c.first;
  }
}

TEST(MapDisk, UnallocatedBlocksMergeAndReadAsZeros) {
  lumo_test::TempDir dir;
  lumo_test::ExpandingImage image;
  image.totalSectors = 8192;
  image.blocks = {{2, lumo_test::Pattern(1, 0, 2048)}};
  lumo_test::WriteFileBytes(dir / "lone.hds", image.Build());
  CLumoFile disk(dir.Wide("lone.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  std::vector<MappedRange> ranges;
  ASSERT_TRUE(lumo::MapDisk(disk, 0, 8192, &ranges));
  // A lone image is named by its own path, not the marker it is opened under.
  EXPECT_EQ(Show(ranges), "0+4096 -\n4096+2048 lone.hds@1048576\n6144+2048 -\n");

  // The empty mark hides no block from reads, so none from the map.
  image.flags = lumo::HEADER_FLAG_EMPTY;
  lumo_test::WriteFileBytes(dir / "marked.hds", image.Build());
  CLumoFile marked(dir.Wide("marked.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  ASSERT_TRUE(lumo::MapDisk(marked, 0, 8192, &ranges));
  EXPECT_EQ(Show(ranges), "0+4096 -\n4096+2048 marked.hds@1048576\n6144+2048 -\n");
}

// Where reads fail the map does not say zeros: past a table that stops
// short, and in a storage that holds no image.
TEST(MapDisk, FailsWhereReadsFail) {
  lumo_test::TempDir dir;
  lumo_test::ErrorCell cell;
  lumo_test::ExpandingImage shortTable;
  shortTable.totalSectors = 8192;
  shortTable.batEntries = 2;
  lumo_test::WriteFileBytes(dir / "short.hds", shortTable.Build());
  CLumoFile cut(dir.Wide("short.hds").c_str(), nullptr, 0, 0, 0, nullptr);

  lumo_test::BundleShape shape;
  shape.storages = 2;
  lumo_test::Bundle bundle = shape.Build();
  bundle.descriptor.storages[1].images.clear();
  bundle.images.pop_back();
  const lumo_test::WString gapPath = lumo_test::ToWide(bundle.Write(dir / "gap.hdd"));
  CLumoFile gap(gapPath.c_str(), nullptr, 0, 0, 0, nullptr);

  // A 1 GiB image (a table of 2 KiB) whose block 1 is named inside the
  // header or table, or far past the end of the file: reads refuse it.
  auto damaged = [&](const char* name, uint32_t entry) {
    lumo_test::ExpandingImage image;
    image.totalSectors = 2097152;
    image.blocks = {{2, lumo_test::Pattern(3, 4096, 2048)}};
    lumo_test::Bytes bytes = image.Build();
    for (int i = 0; i < 4; ++i) bytes[64 + 4 + i] = static_cast<uint8_t>(entry >> (8 * i));
    lumo_test::WriteFileBytes(dir / name, bytes);
    return std::make_unique<CLumoFile>(dir.Wide(name).c_str(), nullptr, 0, 0, 0, nullptr);
  };
  const auto header = damaged("header.hds", 2);
  const auto past = damaged("past.hds", 4u << 20);

  // Each disk with the first sector whose read fails, and what a check
  // calls it (empty: not asked).
  const struct {
    CLumoFile* disk;
    uint64_t failing;
    std::string checked;
  } disks[] = {{&cut, 4096, ""},
               {&gap, 2048, ""},
               {header.get(), 2048, "entry-in-metadata"},
               {past.get(), 2048, "entry-past-end"}};
  for (const auto& [disk, failing, checked] : disks) {
    SCOPED_TRACE(failing);
    std::vector<MappedRange> ranges;
    ASSERT_TRUE(lumo::MapDisk(*disk, 0, failing, &ranges));
    EXPECT_EQ(Show(ranges), "0+" + std::to_string(failing) + " -\n");
    cell.Clear();
    EXPECT_FALSE(lumo::MapDisk(*disk, 0, failing + 1, &ranges));
    EXPECT_EQ(cell.value(), ERR_READ_FAILED);
    EXPECT_TRUE(ranges.empty());
    lumo_test::Bytes sector(512);
    EXPECT_EQ(disk->Read(failing, sector.data(), 1), 0u) << "reads fail there too";
    if (checked.empty()) continue;
    disk->Close();  // the check opens the image itself
    lumo::DiskCheck check;
    lumo::CheckDisk(disk->Path(), &check);
    ASSERT_TRUE(check.report.ran) << check.report.failure;
    ASSERT_EQ(check.report.problems.size(), 1u);
    EXPECT_EQ(check.report.problems[0].kind, checked);
    EXPECT_EQ(check.report.problems[0].block, 1);
  }
}

TEST(MapDisk, RefusesRangesPastTheEndAndDisksThatDoNotOpen) {
  lumo_test::TempDir dir;
  SplitChainBundle bundle(dir.path());
  auto disk = bundle.Open();
  lumo_test::ErrorCell cell;
  std::vector<MappedRange> ranges{{1, 1, false, "", 0}};
  EXPECT_FALSE(lumo::MapDisk(*disk, 8000, 193, &ranges));
  EXPECT_EQ(cell.value(), ERR_SECTOR_RANGE);
  EXPECT_TRUE(ranges.empty());

  // A top image whose table lies past its end cannot be read. The disk
  // holds its images, so it lets them go first.
  disk.reset();
  lumo_test::ExpandingImage cut;
  cut.totalSectors = 4096;
  cut.batEntries = 1u << 20;
  cut.dataOffset = 1;
  lumo_test::Bytes head = cut.Build();
  head.resize(512);
  lumo_test::WriteFileBytes(bundle.Image(0, true), head);
  cell.Clear();
  auto broken = bundle.Open();
  EXPECT_FALSE(lumo::MapDisk(*broken, 0, 8192, &ranges));
  EXPECT_EQ(cell.value(), ERR_OPEN_FAILED);

  CLumoFile missing(dir.Wide("nothing.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  cell.Clear();
  EXPECT_FALSE(lumo::MapDisk(missing, 0, 1, &ranges));
  EXPECT_EQ(cell.value(), ERR_OPEN_FAILED);
}

}  // namespace
