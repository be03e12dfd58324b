// Check and repair over one bundle per fault: what the check names, that it
// changes nothing, that repair mends what it can and keeps the data of every
// sound block, and that it keeps off a disk another handle writes to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "manage/disk_check.h"
#include "manage/disk_report.h"
#include "manage/manage_test_support.h"
#include "manage/repair.h"
#include "manage/write_access.h"

namespace {

namespace fs = lumo_test::fs;
using lumo_test::ProblemCase;

std::vector<std::string> Kinds(const lumo::CheckReport& report) {
  std::vector<std::string> kinds;
  for (const lumo::Problem& problem : report.problems) kinds.push_back(problem.kind);
  return kinds;
}

// Every file of the bundle with its bytes.
std::vector<std::pair<std::string, lumo_test::Bytes>> Snapshot(const fs::path& bundle) {
  std::vector<std::pair<std::string, lumo_test::Bytes>> files;
  for (const auto& entry : fs::directory_iterator(bundle)) {
    files.emplace_back(entry.path().filename().u8string(), lumo_test::ReadFileBytes(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The blocks as the disk reads them; a block that fails to read is empty.
std::vector<lumo_test::Bytes> ReadBlocks(const fs::path& inner,
                                         const std::vector<uint32_t>& blocks) {
  CLumoFile disk(lumo_test::ToWide(inner).c_str(), nullptr, 0, 0, 0, nullptr);
  std::vector<lumo_test::Bytes> out;
  for (uint32_t block : blocks) {
    lumo_test::Bytes read(2048 * 512);
    if (disk.Read(2048ull * block, read.data(), 2048) != 2048u) read.clear();
    out.push_back(read);
  }
  return out;
}

TEST(CheckDisk, NamesEachFaultAndChangesNothing) {
  for (const ProblemCase& c : lumo_test::ProblemCases()) {
    lumo_test::TempDir dir;
    const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), c.name);
    const auto before = Snapshot(inner.parent_path());
    lumo::DiskCheck check;
    lumo::CheckDisk(lumo_test::ToWide(inner).c_str(), &check);
    EXPECT_TRUE(check.report.ran) << c.name << ": " << check.report.failure;
    EXPECT_EQ(Kinds(check.report), c.kinds) << c.name;
    for (const lumo::Problem& problem : check.report.problems) {
      EXPECT_FALSE(problem.repaired) << c.name;
      EXPECT_FALSE(problem.text.empty()) << c.name;
    }
    EXPECT_EQ(Snapshot(inner.parent_path()), before) << c.name;
  }
}

TEST(RepairDisk, MendsWhatItCanAndKeepsSoundBlocks) {
  for (const ProblemCase& c : lumo_test::ProblemCases()) {
    lumo_test::TempDir dir;
    const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), c.name);
    std::vector<lumo_test::Bytes> sound = ReadBlocks(inner, c.sound);
    for (const lumo_test::Bytes& block : sound) ASSERT_FALSE(block.empty()) << c.name;
    lumo::DiskCheck repair;
    lumo::RepairDisk(lumo_test::ToWide(inner).c_str(), &repair);
    ASSERT_TRUE(repair.report.ran) << c.name << ": " << repair.report.failure;
    const size_t left = repair.report.Remaining(lumo::Severity::kCorruption) +
                        repair.report.Remaining(lumo::Severity::kLeak);
    EXPECT_EQ(left == 0, c.mendable) << c.name;
    EXPECT_EQ(repair.report.Repaired(), c.mendable ? c.kinds.size() : 0u) << c.name;

    lumo::DiskCheck again;
    lumo::CheckDisk(lumo_test::ToWide(inner).c_str(), &again);
    EXPECT_EQ(again.report.problems.size(), left) << c.name;

    EXPECT_TRUE(ReadBlocks(inner, c.sound) == sound) << c.name;
  }
}

TEST(RepairDisk, LeavesAMovedBlockOnTheGridAndTheFileNoLongerThanItsBlocks) {
  lumo_test::TempDir dir;
  const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), "entry-misaligned");
  lumo::DiskCheck repair;
  lumo::RepairDisk(lumo_test::ToWide(inner).c_str(), &repair);
  // Data area at 1 MiB, blocks 0 and 1 back to back.
  EXPECT_EQ(fs::file_size(lumo_test::ProblemImage(inner)), 3u * 1048576);
}

TEST(RepairDisk, RefusesAnImageAnotherHandleWritesAndChangesNothing) {
  lumo_test::TempDir dir;
  const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), "leaked-tail");
  const auto before = Snapshot(inner.parent_path());
  HANDLE writer = CreateFileW(lumo_test::ToWide(lumo_test::ProblemImage(inner)).c_str(),
                              GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  lumo::DiskCheck repair;
  lumo::RepairDisk(lumo_test::ToWide(inner).c_str(), &repair);
  CloseHandle(writer);
  EXPECT_FALSE(repair.report.ran);
  EXPECT_NE(repair.report.failure.find("in use"), std::string::npos) << repair.report.failure;
  EXPECT_EQ(Snapshot(inner.parent_path()), before);
}

// A disk whose table check calls corrupt refuses writes before the first one
// is tried, and says why; repaired, it takes them again.
TEST(RepairDisk, DamagedTableRefusesWritesUntilRepaired) {
  for (const char* name : {"entry-past-end", "entry-in-metadata", "entry-overlap"}) {
    lumo_test::TempDir dir;
    const fs::path inner = lumo_test::BuildProblemBundle(dir.path(), name);
    const lumo_test::WString path = lumo_test::ToWide(inner);
    {
      CLumoFile disk(path.c_str(), nullptr, 0, 0, 0, nullptr);
      EXPECT_FALSE(lumo::DiskTakesWrites(disk)) << name;
      const lumo_test::Bytes data(512, 0x5a);
      EXPECT_EQ(disk.Write(2048, data.data(), 1), 0u) << name;
    }
    lumo::DiskReport report;
    ASSERT_TRUE(lumo::DescribeDisk(path.c_str(), &report)) << name;
    EXPECT_TRUE(report.readOnly) << name;
    EXPECT_NE(report.readOnlyReason.find("block table"), std::string::npos)
        << report.readOnlyReason;

    lumo::DiskCheck repair;
    lumo::RepairDisk(path.c_str(), &repair);
    CLumoFile disk(path.c_str(), nullptr, 0, 0, 0, nullptr);
    EXPECT_TRUE(lumo::DiskTakesWrites(disk)) << name;
  }
}

// A storage that lacks a snapshot's image breaks the chain of every image
// above it, each told as its own walk to the base meets it: an image names
// its own snapshot as its record spells it, one further up as the snapshot
// records do. Another storage holding the whole chain is sound.
TEST(CheckDisk, NamesTheBrokenLinkOfEveryImageAboveIt) {
  const std::string base = lumo::kBaseSnapshotGuid;
  const std::string a = "{aaaaaaaa-0000-4000-8000-000000000001}";
  const std::string b = "{bbbbbbbb-0000-4000-8000-000000000002}";
  const std::string bUpper = "{BBBBBBBB-0000-4000-8000-000000000002}";
  const std::string c = "{cccccccc-0000-4000-8000-000000000003}";
  lumo_test::TempDir dir;
  lumo_test::Bundle bundle;
  bundle.descriptor.diskSize = 4096;
  bundle.descriptor.cylinders = 8;
  bundle.descriptor.shots = {{base, lumo::kNullGuid}, {a, base}, {b, a}, {c, b}};
  lumo_test::DescriptorStorage whole;
  whole.end = 2048;
  for (const std::string& guid : {base, a, b, c}) {
    whole.images.push_back({guid, "Compressed", lumo_test::PieceName("disk1.hdd", 0, guid)});
  }
  lumo_test::DescriptorStorage gap;
  gap.start = 2048;
  gap.end = 4096;
  // The newest first, so that its walk is the one that meets b first.
  for (const std::string& guid : {c, bUpper, base}) {
    gap.images.push_back({guid, "Compressed", lumo_test::PieceName("disk1.hdd", 1, guid)});
  }
  bundle.descriptor.storages = {whole, gap};
  const fs::path inner = bundle.Write(dir.path());

  lumo::DiskCheck check;
  lumo::CheckDisk(lumo_test::ToWide(inner).c_str(), &check);
  ASSERT_TRUE(check.report.ran) << check.report.failure;
  std::vector<std::pair<std::string, std::string>> chain;
  for (const lumo::Problem& problem : check.report.problems) {
    if (problem.kind.rfind("chain-", 0) != 0) continue;
    chain.emplace_back(fs::u8path(problem.image).filename().u8string(), problem.text);
  }
  const std::string tail = " has the parent " + a + ", which has no image in this storage";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {lumo_test::PieceName("disk1.hdd", 1, c), "snapshot " + b + tail},
      {lumo_test::PieceName("disk1.hdd", 1, bUpper), "snapshot " + bUpper + tail},
  };
  EXPECT_EQ(chain, expected);
}

TEST(CheckDisk, CannotRunWithoutADisk) {
  lumo_test::TempDir dir;
  lumo::DiskCheck check;
  lumo::CheckDisk(dir.Wide("nothing.hds").c_str(), &check);
  EXPECT_FALSE(check.report.ran);
  EXPECT_NE(check.report.failure.find("cannot open"), std::string::npos) << check.report.failure;
}

}  // namespace
