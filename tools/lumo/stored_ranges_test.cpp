// What an export leaves unread: the runs StoredRanges gives for real disks,
// against where their images hold blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fixture.h"
#include "tools/lumo/command.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/stored_ranges.h"

namespace lumo_cli {
namespace {

using lumo_test::Bytes;
using lumo_test::ExpandingImage;
using lumo_test::Pattern;

// The runs over the whole disk, neighbours of one kind joined: "S" stored,
// "Z" zeros with nothing stored, each with its sector count.
std::string Runs(const fs::path& path) {
  std::unique_ptr<Disk> disk =
      Disk::OpenManaged(path, path.filename().u8string(), lumo::Disk::Access::kRead);
  StoredRanges ranges(*disk, 0, disk->TotalSectors());
  std::string text;
  char kind = 0;
  uint64_t length = 0;
  for (uint64_t sector = 0; sector < disk->TotalSectors();) {
    bool stored = false;
    const uint64_t run = ranges.Next(sector, disk->TotalSectors() - sector, &stored);
    if (run == 0) return text + " (no progress at " + std::to_string(sector) + ")";
    if (kind != 0 && kind != (stored ? 'S' : 'Z')) {
      text += std::string(text.empty() ? "" : " ") + kind + std::to_string(length);
      length = 0;
    }
    kind = stored ? 'S' : 'Z';
    length += run;
    sector += run;
  }
  return text + (text.empty() ? "" : " ") + kind + std::to_string(length);
}

fs::path WriteLone(const lumo_test::TempDir& dir, const ExpandingImage& image) {
  lumo_test::WriteFileBytes(dir / "lone.hds", image.Build());
  return dir / "lone.hds";
}

TEST(StoredRanges, OnlyWhatNoImageStoresIsLeftUnread) {
  struct Case {
    const char* name;
    std::function<fs::path(const lumo_test::TempDir&)> make;
    std::string expected;
  } cases[] = {
      // 256 MiB, more than one window of the map: blocks 1 and 100 stored.
      {"sparse",
       [](const lumo_test::TempDir& dir) {
         ExpandingImage image;
         image.totalSectors = 256 * 2048;
         image.blocks = {{100, Pattern(1, 0, 16)}, {1, Pattern(2, 0, 2048)}};
         return WriteLone(dir, image);
       },
       "Z2048 S2048 Z200704 S2048 Z317440"},
      // 64 GiB: holes longer than the largest window of the map, the
      // windows growing over them and starting small again at data.
      {"long holes",
       [](const lumo_test::TempDir& dir) {
         ExpandingImage image;
         image.totalSectors = 65536ull * 2048;
         image.blocks = {{30000, Pattern(1, 0, 2048)},
                         {30001, Pattern(2, 0, 2048)},
                         {30040, Pattern(3, 0, 2048)},
                         {65535, Pattern(4, 0, 8)}};
         return WriteLone(dir, image);
       },
       "Z61440000 S4096 Z77824 S2048 Z72691712 S2048"},
      // The empty mark hides no block from reads.
      {"empty mark",
       [](const lumo_test::TempDir& dir) {
         ExpandingImage image;
         image.totalSectors = 8192;
         image.flags = 1;  // the empty mark
         image.blocks = {{2, Pattern(3, 0, 2048)}};
         return WriteLone(dir, image);
       },
       "Z4096 S2048 Z2048"},
      // Reads fail past the table: no map, so it is all read and fails there.
      {"table stops short",
       [](const lumo_test::TempDir& dir) {
         ExpandingImage image;
         image.totalSectors = 8192;
         image.batEntries = 2;
         return WriteLone(dir, image);
       },
       "S8192"},
      // The child's holes over the parent's blocks are stored, in the parent.
      {"chain",
       [](const lumo_test::TempDir& dir) {
         lumo_test::BundleShape shape;
         shape.shots = {lumo_test::kGuidA, lumo_test::kGuidB};
         shape.storageSectors = 4 * 2048;
         return shape
             .Build([](uint32_t, size_t shot) {
               ExpandingImage image;
               image.totalSectors = 4 * 2048;
               image.blocks = {{shot == 0 ? 1u : 3u, Pattern(4, 0, 2048)}};
               if (shot == 0) image.blocks.push_back({0, Pattern(5, 0, 2048)});
               return image.Build();
             })
             .Write(dir / "chain.hdd");
       },
       "S4096 Z2048 S2048"},
      // Each storage says for itself; the second's first block is stored.
      {"split",
       [](const lumo_test::TempDir& dir) {
         lumo_test::BundleShape shape;
         shape.storages = 2;
         shape.storageSectors = 2 * 2048;
         return shape
             .Build([](uint32_t storage, size_t) {
               ExpandingImage image;
               image.totalSectors = 2 * 2048;
               if (storage == 1) image.blocks = {{0, Pattern(6, 0, 2048)}};
               return image.Build();
             })
             .Write(dir / "split.hdd");
       },
       "Z4096 S2048 Z2048"},
      {"plain",
       [](const lumo_test::TempDir& dir) {
         lumo_test::BundleShape shape;
         shape.plain = true;
         shape.storageSectors = 4096;
         return shape.Build().Write(dir / "plain.hdd");
       },
       "S4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumo_test::TempDir dir;
    const fs::path path = c.make(dir);
    EXPECT_EQ(Runs(path), c.expected);
  }
}

// A hole is one answer however many map windows it spans: the writer then
// gets one hand-off per hole, not one per window.
TEST(StoredRanges, AHoleAcrossWindowsIsOneRun) {
  lumo_test::TempDir dir;
  ExpandingImage image;
  image.totalSectors = 1024 * 2048;  // 1 GiB, sixteen windows
  image.blocks = {{1, Pattern(2, 0, 2048)}, {700, Pattern(1, 0, 2048)}};
  const fs::path path = WriteLone(dir, image);
  std::unique_ptr<Disk> disk = Disk::OpenManaged(path, "lone.hds", lumo::Disk::Access::kRead);
  StoredRanges ranges(*disk, 0, disk->TotalSectors());
  std::string answers;
  for (uint64_t sector = 0; sector < disk->TotalSectors();) {
    bool stored = false;
    const uint64_t run = ranges.Next(sector, disk->TotalSectors() - sector, &stored);
    ASSERT_NE(run, 0u) << sector;
    answers += std::string(answers.empty() ? "" : " ") + (stored ? "S" : "Z") + std::to_string(run);
    sector += run;
  }
  EXPECT_EQ(answers, "Z2048 S2048 Z1429504 S2048 Z661504");
}

// Files that refuse writes: the disk opens for reading, and the map is the
// same.
TEST(StoredRanges, ADiskOfReadOnlyFilesIsMappedAlike) {
  if (!lumo_test::ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files take writes here";
  lumo_test::TempDir dir;
  ExpandingImage image;
  image.totalSectors = 8192;
  image.blocks = {{1, Pattern(7, 0, 2048)}};
  const fs::path path = WriteLone(dir, image);
  lumo_test::SetReadOnly(path, true);
  EXPECT_EQ(Runs(path), "Z2048 S2048 Z4096");
  lumo_test::SetReadOnly(path, false);
}

}  // namespace
}  // namespace lumo_cli
