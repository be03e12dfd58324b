// Resizing real bundles step by step against a mirror of what the disk must
// read, with qemu-img as an independent judge of every image, and killed
// (SIGKILL) at one file call after another.
#include "manage/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "create/new_disk_layout.h"
#include "manage/bundle_descriptor.h"
#include "manage/disk.h"
#include "manage/manage_test_support.h"
#include "manage/snapshot_create.h"
#include "platform/platform_test_helper.h"
#include "tests/host_disk.h"

namespace {

using lumo_test::Bytes;
using lumo_test::fs::path;

// A one-storage or split bundle and what it must read: the writes in order
// over zeros, cut at the disk's size.
struct MirroredDisk {
  path inner;
  uint64_t sectors = 0;
  // First sector and data of each write. Order matters: where two overlap, Expected() lets the
  // later one win.
  std::vector<std::pair<uint64_t, Bytes>> writes;

  // Writes through the real disk and records the data only after Close() succeeded, so a failed
  // write is not expected on a later read. An ASSERT in here returns from this method alone; the
  // calling test runs on.
  void Write(uint64_t sector, uint64_t count, uint32_t seed) {
    const Bytes data = lumo_test::Pattern(seed, sector, count);
    std::unique_ptr<lumo::Disk> disk;
    ASSERT_TRUE(
        lumo::Disk::Open(lumo_test::ToWide(inner).c_str(), lumo::Disk::Access::kWrite, &disk).ok());
    ASSERT_TRUE(disk->Write(sector, static_cast<uint32_t>(count), data.data()).ok());
    ASSERT_TRUE(disk->Close().ok());
    writes.emplace_back(sector, data);
  }

  // After a shrink the cut part is gone; growing again shows zeros there.
  void Cut(uint64_t size) {
    // A write wholly past the new end is emptied but keeps its entry; one that straddles the end
    // loses its tail. With a size of 4096, 100 sectors written at 4050 keep 46 sectors, 23552
    // bytes.
    for (auto& write : writes) {
      const uint64_t count = write.second.size() / 512;
      if (write.first >= size) write.second.clear();
      if (write.first < size && write.first + count > size)
        write.second.resize((size - write.first) * 512);
    }
    sectors = size;
  }

  // Lays the overlap of each write with the asked range over zeros. For 2048 sectors from 2048 and
  // a write of 3000 at 100, the overlap is 2048 to 3100: 1052 sectors go to the start of the
  // result, taken from 1948 sectors into the write.
  Bytes Expected(uint64_t first, uint64_t count) const {
    Bytes out(count * 512, 0);
    for (const auto& write : writes) {
      const uint64_t n = write.second.size() / 512;
      const uint64_t from = std::max(first, write.first);
      const uint64_t to = std::min(first + count, write.first + n);
      // Sectors are unsigned, so without this a write outside the range, or one emptied by Cut(),
      // could make to - from wrap to a huge length.
      if (from >= to) continue;
      std::memcpy(out.data() + (from - first) * 512,
                  write.second.data() + (from - write.first) * 512, (to - from) * 512);
    }
    return out;
  }

  // The windows a check reads: all of a small disk; of a large one the
  // written ranges, its ends and the piece boundaries.
  std::vector<std::pair<uint64_t, uint64_t>> Windows() const {
    if (sectors <= (1u << 20)) return {{0, sectors}};
    std::vector<std::pair<uint64_t, uint64_t>> windows = {{0, 4096}, {sectors - 4096, 4096}};
    for (uint64_t at = lumo::SPLIT_PIECE_SECTORS; at < sectors; at += lumo::SPLIT_PIECE_SECTORS) {
      windows.emplace_back(at - 2048, std::min<uint64_t>(4096, sectors - at + 2048));
    }
    for (const auto& write : writes) {
      const uint64_t n = write.second.size() / 512;
      if (n != 0 && write.first < sectors) {
        windows.emplace_back(write.first, std::min(n, sectors - write.first));
      }
    }
    return windows;
  }

  // The first difference between what the disk at `at` reads and the
  // mirror; empty when none.
  std::string Differences(const path& at) const {
    std::unique_ptr<lumo::Disk> disk;
    const lumo::Status opened =
        lumo::Disk::Open(lumo_test::ToWide(at).c_str(), lumo::Disk::Access::kRead, &disk);
    if (!opened.ok()) return "does not open: " + opened.message();
    // Checked before any read, and enough to end the comparison: this is what lets KillAtEveryCall
    // tell the old size from the new when the bytes agree.
    if (disk->TotalSectors() != sectors) {
      return "has " + std::to_string(disk->TotalSectors()) + " sectors, not " +
             std::to_string(sectors);
    }
    for (const auto& window : Windows()) {
      // Chunks of at most 2048 sectors keep the buffer at 1 MiB; the last one takes the remainder.
      // The sector reported is the start of the differing chunk, not the first sector that
      // differs.
      for (uint64_t s = window.first; s < window.first + window.second; s += 2048) {
        const uint64_t n = std::min<uint64_t>(2048, window.first + window.second - s);
        Bytes read(n * 512);
        const lumo::Status got = disk->Read(s, static_cast<uint32_t>(n), read.data());
        if (!got.ok()) return "fails to read sector " + std::to_string(s) + ": " + got.message();
        if (read != Expected(s, n)) return "differs in sectors from " + std::to_string(s);
      }
    }
    return {};
  }

  std::string Differences() const { return Differences(inner); }
};

// What qemu-img check finds in the expanding images the descriptor names.
std::string QemuProblems(const path& inner) {
  lumo::BundleDescriptor bundle;
  std::string problem;
  if (!bundle.Open(lumo_test::ToWide(inner).c_str(), lumo::BundleDescriptor::Access::kRead,
                   &problem)) {
    return "the descriptor does not open: " + problem;
  }
  std::string problems;
  for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
    const tag_ParallelsDiskStorageData storage = bundle.Storage(s);
    tag_ParallelsDiskImageInfo info;
    for (int32_t i = 0; i < storage.images->GetCount(); ++i) {
      storage.images->GetAt(i, &info);
      const path image = inner.parent_path() / info.fileName;
      // A file the descriptor names must exist, whatever its type; a plain image gets no check
      // beyond this one.
      if (!lumo_test::fs::exists(image)) {
        problems += std::string(info.fileName) + " is missing; ";
        continue;
      }
      if (info.type != IMAGE_COMPRESSED) continue;
      std::string report;
      const int status = lumo_test::QemuImgCheck(image, &report);
      // 3: leaked space only, which a crash may leave.
      if (status != 0 && status != 3) problems += std::string(info.fileName) + ": " + report;
      const std::string table = lumo_test::TableProblems(image);
      if (!table.empty()) problems += std::string(info.fileName) + ": " + table;
    }
  }
  return problems;
}

// Corruptions our own check finds; leaks and notes (files or space a crash
// left unnamed) do not count.
std::string CheckCorruptions(const path& inner) {
  lumo::CheckReport report;
  const lumo::Status checked = lumo::CheckDiskFiles(lumo_test::ToWide(inner).c_str(), &report);
  if (!checked.ok()) return "the check did not run: " + checked.message();
  std::string found;
  for (const lumo::Problem& problem : report.problems) {
    if (problem.severity == lumo::Severity::kCorruption) found += problem.text + "; ";
  }
  return found;
}

// roomBytes stays at its UINT64_MAX default, so the room limit refuses nothing in these tests.
lumo::ResizeRequest Request(uint64_t sectors, bool shrink = false) {
  lumo::ResizeRequest request;
  request.sectors = sectors;
  request.shrink = shrink;
  return request;
}

// Runs the resize on the files only; the mirror is const here and keeps its old size, which the
// refused and killed cases rely on.
bool Resize(const MirroredDisk& disk, uint64_t sectors, bool shrink, std::string* problem,
            lumo::ResizeReport* report = nullptr) {
  lumo::ResizeReport ignored;
  return lumo::ResizeDisk(lumo_test::ToWide(disk.inner).c_str(), Request(sectors, shrink),
                          report != nullptr ? report : &ignored, problem);
}

// One storage of `sectors`; an expanding image whose data area starts at
// `dataOffset` sectors (0: 1 MiB, as creation makes it), or a plain one.
MirroredDisk OneStorage(const path& folder, uint64_t sectors, bool plain, uint32_t dataOffset = 0) {
  lumo_test::Bundle bundle;
  lumo_test::DescriptorStorage storage;
  storage.end = sectors;
  const std::string file = lumo_test::PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid);
  storage.images.push_back({lumo::kBaseSnapshotGuid, plain ? "Plain" : "Compressed", file});
  bundle.descriptor.diskSize = sectors;
  // Integer division: 8192 sectors make 16 cylinders at 16 * 32, but only 8 at 16 * 63, which
  // cover 8064. The full size is kept in diskSize.
  bundle.descriptor.cylinders = sectors / 16 / (plain ? 63 : 32);
  bundle.descriptor.sectors = plain ? 63 : 32;
  bundle.descriptor.storages.push_back(storage);
  bundle.descriptor.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  if (plain) {
    bundle.images.emplace_back(file, Bytes(sectors * 512, 0));
  } else {
    lumo_test::ExpandingImage image;
    image.totalSectors = sectors;
    image.dataOffset = dataOffset;
    bundle.images.emplace_back(file, image.Build());
  }
  MirroredDisk disk;
  disk.inner = bundle.Write(folder / "disk1.hdd");
  disk.sectors = sectors;
  return disk;
}

// One row of the table below. Writes are made before the resize; `says` is looked for only when
// `refused` is set, while `movesBlocks` is compared in refused rows too. `dataOffset` has no
// effect on a plain image.
struct ResizeStep {
  const char* name;
  bool plain;
  uint32_t dataOffset;
  uint64_t before;
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // sector, count
  uint64_t after;
  bool shrink;
  bool refused;
  const char* says;  // in the refusal
  bool movesBlocks;
};

TEST(Resize, GrowsAndShrinksKeepingEveryByte) {
  // The sectors expected in a refusal run from the first one written to the end of its 2048-sector
  // stretch: 5 sectors at 10000 give 10000 to 10239, as 10240 is 5 * 2048, and one at 12000 gives
  // 12000 to 12287.
  const std::vector<ResizeStep> steps = {
      {"expanding grows",
       false,
       0,
       8192,
       {{100, 3000}, {8000, 192}},
       20480,
       false,
       false,
       "",
       false},
      // The table outgrows the first sector, where the first block lies.
      {"table grows into the first block",
       false,
       1,
       8192,
       {{0, 2048}, {4096, 100}},
       524288,
       false,
       false,
       "",
       true},
      {"plain grows", true, 0, 8192, {{10, 100}, {8100, 92}}, 12288, false, false, "", false},
      {"shrink without --shrink", false, 0, 16384, {{0, 10}}, 8192, false, true, "--shrink", false},
      {"shrink over data",
       false,
       0,
       16384,
       {{0, 10}, {10000, 5}},
       8192,
       true,
       true,
       "sectors 10000 to 10239",
       false},
      {"plain shrink over data",
       true,
       0,
       16384,
       {{12000, 1}},
       8192,
       true,
       true,
       "sectors 12000 to 12287",
       false},
      {"shrink", false, 0, 16384, {{0, 10}, {6000, 2192}}, 8192, true, false, "", false},
      {"plain shrink", true, 0, 16384, {{0, 10}}, 8192, true, false, "", false},
  };
  for (const ResizeStep& step : steps) {
    SCOPED_TRACE(step.name);
    lumo_test::TempDir dir;
    MirroredDisk disk = OneStorage(dir.path(), step.before, step.plain, step.dataOffset);
    for (const auto& write : step.writes) disk.Write(write.first, write.second, 7);
    std::string problem;
    lumo::ResizeReport report;
    const bool done = Resize(disk, step.after, step.shrink, &problem, &report);
    EXPECT_EQ(done, !step.refused) << problem;
    if (step.refused) {
      EXPECT_NE(problem.find(step.says), std::string::npos) << problem;
    } else {
      // For growth this cuts nothing, as the writes all lie below `before`, and the next line sets
      // the size; for a shrink it drops what lay past the new end. A refused row skips it, so the
      // checks below then demand an unchanged disk.
      disk.Cut(std::min(step.before, step.after));
      disk.sectors = step.after;
    }
    EXPECT_EQ(report.blocksMoved > 0, step.movesBlocks);
    EXPECT_EQ(disk.Differences(), "");
    EXPECT_EQ(QemuProblems(disk.inner), "");
    EXPECT_EQ(CheckCorruptions(disk.inner), "");
    if (step.refused) continue;
    // Growing back past a shrink shows zeros where the cut data was.
    const uint64_t again = std::max(step.before, step.after) + 4096;
    // The new size exceeds both earlier ones. A disk shrunk from 16384 to 8192 grows to 20480, so
    // sectors 8192 to 16383 come back and must read as zeros.
    ASSERT_TRUE(Resize(disk, again, false, &problem)) << problem;
    disk.sectors = again;
    EXPECT_EQ(disk.Differences(), "");
    EXPECT_EQ(QemuProblems(disk.inner), "");
  }
}

TEST(Resize, SplitDiskGrowsItsLastPieceThenAddsPieces) {
  lumo_test::TempDir dir;
  lumo_test::BundleShape shape;
  shape.storages = 2;
  shape.storageSectors = 4096;
  MirroredDisk disk;
  disk.inner = shape.Build().Write(dir / "disk1.hdd");
  disk.sectors = 8192;
  // Crosses the boundary of the two storages at 4096: 96 sectors land in the first and 104 in the
  // second.
  disk.Write(4000, 200, 3);
  disk.Write(6000, 100, 4);
  // Storage 0 keeps its 4096 sectors and storage 1 fills up to SPLIT_PIECE_SECTORS. Another full
  // piece then ends at 4096 + 2 * SPLIT_PIECE_SECTORS, and the last 2048 sectors need a fourth
  // storage, hence two pieces added.
  const uint64_t target = 2 * lumo::SPLIT_PIECE_SECTORS + 6144;
  std::string problem;
  lumo::ResizeReport report;
  ASSERT_TRUE(Resize(disk, target, false, &problem, &report)) << problem;
  disk.sectors = target;
  EXPECT_EQ(report.piecesAdded, 2u);
  EXPECT_EQ(disk.Differences(), "");
  EXPECT_EQ(QemuProblems(disk.inner), "");
  lumo::BundleDescriptor bundle;
  ASSERT_TRUE(bundle.Open(lumo_test::ToWide(disk.inner).c_str(),
                          lumo::BundleDescriptor::Access::kRead, &problem));
  ASSERT_EQ(bundle.StorageCount(), 4);
  EXPECT_EQ(bundle.Storage(1).extent, 4096 + lumo::SPLIT_PIECE_SECTORS);
  EXPECT_EQ(bundle.Storage(3).extent, target);
  EXPECT_TRUE(
      bundle.NamesFile(lumo_test::PieceName("disk1.hdd", 3, lumo::kBaseSnapshotGuid).c_str()));
  bundle.Release();

  // Shrinking drops the pieces past the new end and their files.
  ASSERT_TRUE(Resize(disk, 6144, true, &problem, &report)) << problem;
  // 6144 lies inside storage 1, which keeps 2048 sectors, so storages 2 and 3 go. Both writes end
  // below it, at 4200 and 6100, and must survive whole.
  disk.Cut(6144);
  EXPECT_EQ(report.piecesRemoved, 2u);
  EXPECT_EQ(disk.Differences(), "");
  EXPECT_FALSE(lumo_test::fs::exists(
      disk.inner.parent_path() / lumo_test::PieceName("disk1.hdd", 2, lumo::kBaseSnapshotGuid)));
  EXPECT_EQ(QemuProblems(disk.inner), "");
}

TEST(Resize, EverySnapshotKeepsItsContentAndReadsZerosPastItsOldEnd) {
  lumo_test::TempDir dir;
  MirroredDisk disk = OneStorage(dir.path(), 8192, false);
  disk.Write(0, 4096, 1);
  std::string guid;
  std::string problem;
  ASSERT_TRUE(lumo::CreateSnapshot(lumo_test::ToWide(disk.inner).c_str(), &guid, &problem))
      << problem;
  // Copied after the snapshot and before the next write, so it holds what the base image froze.
  // Its `inner` still names the top, which is why the base is read through Differences(baseImage).
  MirroredDisk base = disk;
  disk.Write(2048, 100, 2);
  // Opened at an older image's path, resizing is refused.
  const path baseImage =
      disk.inner.parent_path() / lumo_test::PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid);
  lumo::ResizeReport report;
  EXPECT_FALSE(
      lumo::ResizeDisk(lumo_test::ToWide(baseImage).c_str(), Request(16384), &report, &problem));
  ASSERT_TRUE(Resize(disk, 16384, false, &problem)) << problem;
  disk.sectors = base.sectors = 16384;
  EXPECT_EQ(disk.Differences(), "");
  EXPECT_EQ(base.Differences(baseImage), "");
  disk.Write(16000, 384, 3);
  EXPECT_EQ(disk.Differences(), "");
  EXPECT_EQ(QemuProblems(disk.inner), "");
  // The base's old part holds data only below the new end: shrinking to
  // its old size is refused over the top's write, not over the base.
  EXPECT_FALSE(Resize(disk, 8192, true, &problem));
  EXPECT_NE(problem.find("sectors 16000 to 16383"), std::string::npos) << problem;
}

TEST(Resize, PlainBaseUnderASnapshotGrowsWithItsTop) {
  lumo_test::TempDir dir;
  MirroredDisk disk = OneStorage(dir.path(), 8192, true);
  // Data up to the last sector of the plain image, 8191, so growth has to append after live bytes
  // without disturbing them.
  disk.Write(8000, 192, 1);
  std::string guid;
  std::string problem;
  ASSERT_TRUE(lumo::CreateSnapshot(lumo_test::ToWide(disk.inner).c_str(), &guid, &problem))
      << problem;
  MirroredDisk base = disk;
  disk.Write(100, 10, 2);
  ASSERT_TRUE(Resize(disk, 12288, false, &problem)) << problem;
  disk.sectors = base.sectors = 12288;
  disk.Write(12000, 288, 3);
  EXPECT_EQ(disk.Differences(), "");
  EXPECT_EQ(base.Differences(disk.inner.parent_path() /
                             lumo_test::PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid)),
            "");
  EXPECT_EQ(QemuProblems(disk.inner), "");
  EXPECT_EQ(CheckCorruptions(disk.inner), "");
}

// Every call an interrupted step could sit between.
constexpr unsigned kKillPoints =
    lumo_test::kFaultOpen | lumo_test::kFaultWrite | lumo_test::kFaultSize | lumo_test::kFaultFlush;

// Kills the resize of a fresh copy of `pristine` to `after` at each counted
// call in turn: the disk opens with its old size or its new one, reads every
// byte it had, and qemu-img finds no damage.
void KillAtEveryCall(const MirroredDisk& pristine, const path& work, uint64_t after, bool shrink) {
  int nth = 1;
  for (; nth <= 300; ++nth) {
    // A killed round leaves its files half done, so the next starts from a new copy; `pristine`
    // itself is never resized.
    lumo_test::fs::remove_all(work);
    lumo_test::fs::copy(pristine.inner.parent_path(), work, lumo_test::fs::copy_options::recursive);
    MirroredDisk copy = pristine;
    copy.inner = work / pristine.inner.filename();
    const bool killed = lumo_test::KilledAt(kKillPoints, nth, [&] {
      std::string problem;
      return Resize(copy, after, shrink, &problem);
    });
    // Two mirrors of the same files, one for each allowed outcome. Their sizes differ, so at most
    // one can match, and the assertion below needs one that does.
    MirroredDisk resized = copy;
    resized.Cut(std::min(pristine.sectors, after));
    resized.sectors = after;
    const std::string asBefore = copy.Differences();
    const std::string asAfter = resized.Differences();
    ASSERT_TRUE(asBefore.empty() || asAfter.empty())
        << "killed at call " << nth << ": old size: " << asBefore << "; new size: " << asAfter;
    ASSERT_EQ(QemuProblems(copy.inner), "") << "killed at call " << nth;
    ASSERT_EQ(CheckCorruptions(copy.inner), "") << "killed at call " << nth;
    if (!killed) {
      // No call was left to kill at, so the resize ran to its end and the old size is no longer
      // acceptable.
      EXPECT_EQ(asAfter, "");
      break;
    }
    // The resize finishes when run again.
    if (nth % 4 == 1) {
      // Rounds 1, 5, 9 and so on. The kill may have come after the descriptor took the new size,
      // so a resize to the size the disk already has must succeed too.
      std::string problem;
      ASSERT_TRUE(Resize(copy, after, shrink, &problem))
          << "rerun after call " << nth << ": " << problem;
      ASSERT_EQ(resized.Differences(), "") << "rerun after call " << nth;
    }
  }
  EXPECT_GT(nth, 5);
  // The loop leaves nth at 301 when every round was killed, which this catches.
  EXPECT_LE(nth, 300) << "the resize never got to its end";
}

TEST(ResizeCrash, GrowingAcrossTheFirstBlockKilledAnywhere) {
  lumo_test::TempDir dir;
  MirroredDisk pristine = OneStorage(dir / "pristine", 8192, false, 1);
  pristine.Write(0, 2048, 5);
  pristine.Write(6144, 300, 6);
  // With 2048-sector blocks and 4-byte entries, the table goes from 4 entries to 256, or 1024
  // bytes, which no longer fits the single sector before the data.
  KillAtEveryCall(pristine, dir / "work", 524288, false);
}

TEST(ResizeCrash, PlainGrowthAndShrinkKilledAnywhere) {
  lumo_test::TempDir dir;
  MirroredDisk pristine = OneStorage(dir / "pristine", 8192, true);
  pristine.Write(3000, 192, 7);
  // Both runs start from the same bundle, as each works on copies in a folder of its own. The data
  // ends at sector 3192, below the 4096 of the shrink, so that is not refused.
  KillAtEveryCall(pristine, dir / "grow", 12288, false);
  KillAtEveryCall(pristine, dir / "shrink", 4096, true);
}

TEST(ResizeCrash, SplitGrowthAndShrinkKilledAnywhere) {
  lumo_test::TempDir dir;
  lumo_test::BundleShape shape;
  shape.storages = 2;
  shape.storageSectors = 4096;
  MirroredDisk pristine;
  pristine.inner = shape.Build().Write(dir / "pristine" / "disk1.hdd");
  pristine.sectors = 8192;
  pristine.Write(3000, 100, 2);
  pristine.Write(4096, 10, 3);
  // Storage 1 starts at 4096 and fills to SPLIT_PIECE_SECTORS, leaving 4096 sectors for a new
  // piece, so the kills fall on both ways of growing.
  KillAtEveryCall(pristine, dir / "grow", lumo::SPLIT_PIECE_SECTORS + 8192, false);
  // 6144 is inside storage 1: the last piece gets shorter and none is removed.
  KillAtEveryCall(pristine, dir / "shrink", 6144, true);
}

}  // namespace
