// Snapshot sequences on a real bundle: after every step each snapshot on
// the chain reads exactly as a mirror of what was written says it must.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "manage/snapshot_create.h"
#include "manage/snapshot_delete.h"
#include "manage/snapshot_list.h"
#include "manage/snapshot_test_support.h"
#include "tests/host_disk.h"

namespace {

using lumo_test::MirroredBundle;

// 'S' takes a snapshot; 'W' writes `count` sectors from `sector` (seed 0:
// zeros); 'D' deletes the snapshot at chain index `sector`.
struct Step {
  char op;
  uint64_t sector = 0;
  uint64_t count = 0;
  uint32_t seed = 0;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

TEST(SnapshotSequence, EverySnapshotReadsAsItsMirrorAfterEveryStep) {
  const uint64_t kEnd = MirroredBundle::kDiskSectors;
  const Sequence sequences[] = {
      {"create, write, create, write, delete the middle, delete the base",
       {{'S'}, {'W', 100, 3000, 1}, {'S'}, {'W', 2000, 9000, 2}, {'D', 1}, {'D', 0}}},
      // Zeros written over the base's data must survive the base's deletion.
      {"zeros shadow the base, then the base goes",
       {{'S'}, {'W', 0, 6144, 0}, {'W', 8192, 100, 0}, {'D', 0}, {'W', 1, 1, 3}}},
      {"a long chain thinned from the bottom and the middle",
       {{'S'},
        {'W', 4000, 300, 4},
        {'S'},
        {'W', 8100, 200, 5},
        {'S'},
        {'W', 0, kEnd, 6},
        {'S'},
        {'D', 2},
        {'D', 0},
        {'W', 16000, 384, 7},
        {'D', 1},
        {'S'},
        {'D', 0}}},
      {"a snapshot that holds nothing is deleted", {{'S'}, {'S'}, {'D', 1}, {'D', 0}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    lumo_test::TempDir dir;
    MirroredBundle bundle(dir.path());
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      if (step.op == 'S') bundle.Snapshot();
      if (step.op == 'W') bundle.Write(step.sector, step.count, step.seed);
      if (step.op == 'D') bundle.Delete(bundle.Chain().at(step.sector));
      ASSERT_EQ(bundle.Differences(), "") << "after step " << i;
    }
    // Only the files the descriptor names are left, besides the two of
    // every bundle.
    size_t files = 0;
    for (const auto& entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, bundle.Images().size() + 2);
  }
}

TEST(SnapshotCreate, NewImagesAreEmptyChildrenNamedAsTheFormatNamesThem) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string guid = bundle.Snapshot();
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(bundle.Chain(), (std::vector<std::string>{lumo::kBaseSnapshotGuid, guid}));
  for (uint32_t s = 0; s < 2; ++s) {
    const lumo_test::fs::path image = bundle.Bundle() / lumo_test::PieceName("disk1.hdd", s, guid);
    ASSERT_TRUE(lumo_test::fs::exists(image));
    // A header, an empty table, data from the first 1 MiB boundary.
    EXPECT_EQ(lumo_test::fs::file_size(image), 1048576u);
  }
  // Writes go to the new snapshot; the disk's own record says it is not the base.
  CLumoFile disk(lumo_test::ToWide(bundle.Inner()).c_str(), nullptr, 0, 0, 0, nullptr);
  EXPECT_EQ(lumo_test::FromWide(disk.m_snapshotGuid), guid);
}

TEST(SnapshotList, ChainOldestFirstWithTheOneAPathOpens) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string a = bundle.Snapshot();
  bundle.Write(0, 4096, 9);
  std::vector<lumo::SnapshotEntry> list;
  std::string problem;
  ASSERT_TRUE(lumo::ListSnapshots(lumo_test::ToWide(bundle.Inner()).c_str(), &list, &problem));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].guid, lumo::kBaseSnapshotGuid);
  EXPECT_EQ(list[0].parentGuid, lumo::kNullGuid);
  EXPECT_EQ(list[1].guid, a);
  EXPECT_FALSE(list[0].opens);
  EXPECT_TRUE(list[1].opens);
  ASSERT_EQ(list[1].images.size(), 2u);
  EXPECT_EQ(list[1].images[0].bytes, 3u * 1048576);  // two blocks written
  EXPECT_EQ(list[0].images[1].bytes, MirroredBundle::kStorageSectors * 512);

  // The base's own image path opens the base.
  const auto basePath = bundle.Bundle() / list[0].images[0].file;
  ASSERT_TRUE(lumo::ListSnapshots(lumo_test::ToWide(basePath).c_str(), &list, &problem));
  EXPECT_TRUE(list[0].opens);
  EXPECT_FALSE(list[1].opens);
}

TEST(SnapshotRefusals, NewestAnUnknownOneADiskInUseAndAnOlderSnapshotsPath) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string a = bundle.Snapshot();
  bundle.Write(10, 10, 1);
  lumo_test::ErrorCell cell;
  const auto path = lumo_test::ToWide(bundle.Inner());
  std::string problem;
  EXPECT_FALSE(lumo::DeleteSnapshot(path.c_str(), a, &problem));
  EXPECT_NE(problem.find("newest"), std::string::npos) << problem;
  EXPECT_FALSE(lumo::DeleteSnapshot(path.c_str(), lumo_test::kGuidC, &problem));
  EXPECT_NE(problem.find("no snapshot"), std::string::npos) << problem;
  {
    // An open disk holds its descriptor: no change while it is in use.
    CLumoFile open(path.c_str(), nullptr, 0, 0, 0, nullptr);
    cell.Clear();
    EXPECT_FALSE(lumo::DeleteSnapshot(path.c_str(), lumo::kBaseSnapshotGuid, &problem));
    EXPECT_EQ(cell.value(), static_cast<int32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(problem.find("in use"), std::string::npos) << problem;
    std::string guid;
    EXPECT_FALSE(lumo::CreateSnapshot(path.c_str(), &guid, &problem));
  }
  // A snapshot of an older snapshot would branch off the chain.
  const auto base = bundle.Bundle() / lumo_test::PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid);
  std::string guid;
  EXPECT_FALSE(lumo::CreateSnapshot(lumo_test::ToWide(base).c_str(), &guid, &problem));
  EXPECT_NE(problem.find("not the newest"), std::string::npos) << problem;
  EXPECT_EQ(bundle.Chain().size(), 2u);
  EXPECT_EQ(bundle.Differences(), "");
}

TEST(SnapshotCreate, RefusesABundleWithoutDescriptorAndLeavesNothing) {
  lumo_test::TempDir dir;
  lumo_test::fs::create_directory(dir / "lone");
  lumo_test::ExpandingImage image;
  image.totalSectors = 4096;
  lumo_test::WriteFileBytes(dir / "lone" / "lone.hds", image.Build());
  std::string guid;
  std::string problem;
  EXPECT_FALSE(lumo::CreateSnapshot(dir.Wide("lone/lone.hds").c_str(), &guid, &problem));
  EXPECT_NE(problem.find("no DiskDescriptor.xml"), std::string::npos) << problem;
  size_t files = 0;
  for (const auto& entry : lumo_test::fs::directory_iterator(dir / "lone")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
