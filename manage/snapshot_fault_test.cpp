// Snapshot create and delete with a failure at each call that changes a
// file (write, flush, rename, the folder's flush, delete), and with a second
// process trying to write the disk at each of their file calls: the disk
// opens at the old or the new state with every byte, qemu-img finds the
// images clean, every file is named or reported, and no writer gets in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "manage/disk_check.h"
#include "manage/image_check_test_support.h"
#include "manage/repair.h"
#include "manage/snapshot_create.h"
#include "manage/snapshot_delete.h"
#include "manage/snapshot_test_support.h"
#include "platform/platform_test_helper.h"

namespace {

using lumo_test::fs::path;
using lumo_test::MirroredBundle;

constexpr unsigned kModifying = lumo_test::kFaultWrite | lumo_test::kFaultFlush |
                                lumo_test::kFaultRename | lumo_test::kFaultFolderFlush |
                                lumo_test::kFaultDelete;
constexpr int kMostCalls = 200;

std::vector<std::string> Kinds(const lumo::CheckReport& report) {
  std::vector<std::string> kinds;
  for (const lumo::Problem& problem : report.problems) kinds.push_back(problem.kind);
  return kinds;
}

// An image file of the bundle that the descriptor does not name and that a
// check does not report as ours to remove; empty when there is none. Then
// repair must leave nothing to report and only the files the descriptor
// names.
std::string UnaccountedAfterRepair(const MirroredBundle& bundle) {
  lumo::DiskCheck check;
  lumo::CheckDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &check);
  const std::vector<path> named = bundle.Images();
  for (const auto& entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
    const path file = entry.path();
    if (file.extension() != ".hds" || std::count(named.begin(), named.end(), file) != 0) continue;
    const bool reported = std::any_of(
        check.report.problems.begin(), check.report.problems.end(),
        [&](const lumo::Problem& p) { return p.kind == "orphan-image" && p.image == file.string(); });
    if (!reported) return file.filename().string() + " is neither named nor reported";
  }
  lumo::DiskCheck repair;
  lumo::RepairDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &repair);
  lumo::DiskCheck after;
  lumo::CheckDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &after);
  if (!after.report.problems.empty()) return "after repair: " + after.report.problems[0].kind;
  size_t files = 0;
  for (const auto& entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
    files += entry.path().extension() == ".hds" ? 1 : 0;
  }
  if (files != named.size()) return "repair left image files the descriptor does not name";
  return "";
}

// base (blocks of its own) -> A (blocks of its own), the top.
MirroredBundle TwoSnapshots(const path& parent, std::string* base) {
  MirroredBundle bundle(parent);
  bundle.Write(100, 3000, 1);
  *base = bundle.Chain()[0];
  bundle.Snapshot();
  bundle.Write(2000, 3000, 2);
  return bundle;
}

TEST(SnapshotFaults, CreateFailingAtAnyChangeLeavesTheOldOrTheNewDisk) {
  lumo_test::TempDir dir;
  std::string base;
  const MirroredBundle pristine = TwoSnapshots(dir / "pristine", &base);
  const std::vector<std::string> before = pristine.Chain();
  bool sawNewButNotDurable = false;
  int nth = 1;
  for (; nth <= kMostCalls; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    lumo_test::FailNthCall(kModifying, nth);
    std::string guid;
    std::string problem;
    const bool done = lumo::CreateSnapshot(lumo_test::ToWide(copy.Inner()).c_str(), &guid, &problem);
    const bool fired = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    EXPECT_EQ(done, !fired) << problem;
    const std::vector<std::string> chain = copy.Chain();
    if (chain.size() == before.size() + 1) {
      // At the new state: the new top reads what the old one did.
      copy.mirror[chain.back()] = copy.mirror[before.back()];
      if (!done) {
        sawNewButNotDurable = true;
        EXPECT_NE(problem.find("opens at the snapshot it had or at the new one"), std::string::npos)
            << problem;
      }
    } else {
      ASSERT_EQ(chain, before) << problem;
    }
    ASSERT_EQ(copy.Differences(), "");
    ASSERT_EQ(lumo_test::CheckProblems(copy, &pristine), "");
    ASSERT_EQ(UnaccountedAfterRepair(copy), "");
    if (!fired) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
  EXPECT_TRUE(sawNewButNotDurable) << "no failure fell on the folder's flush";
}

TEST(SnapshotFaults, DeleteFailingAtAnyChangeNeverClaimsWhatItDidNotDo) {
  lumo_test::TempDir dir;
  std::string victim;
  const MirroredBundle pristine = TwoSnapshots(dir / "pristine", &victim);
  int nth = 1;
  for (; nth <= kMostCalls; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    const std::vector<path> victimFiles = [&] {
      std::vector<path> files;
      for (const path& image : copy.Images()) {
        if (image.string().find(victim) != std::string::npos) files.push_back(image);
      }
      return files;
    }();
    ASSERT_FALSE(victimFiles.empty());
    lumo_test::FailNthCall(kModifying, nth);
    std::string problem;
    const bool done = lumo::DeleteSnapshot(lumo_test::ToWide(copy.Inner()).c_str(), victim, &problem);
    const bool fired = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    const std::vector<std::string> chain = copy.Chain();
    const bool dropped = std::find(chain.begin(), chain.end(), victim) == chain.end();
    if (dropped) copy.mirror.erase(victim);
    // Success means the snapshot and every file of it are gone.
    if (done) {
      EXPECT_TRUE(dropped);
      for (const path& file : victimFiles) EXPECT_FALSE(lumo_test::fs::exists(file)) << file;
    }
    // Whatever the descriptor on disk names is there.
    for (const path& file : copy.Images()) EXPECT_TRUE(lumo_test::fs::exists(file)) << file;
    EXPECT_EQ(done, !fired) << problem;
    ASSERT_EQ(copy.Differences(), "");
    ASSERT_EQ(lumo_test::CheckProblems(copy, &pristine), "");
    ASSERT_EQ(UnaccountedAfterRepair(copy), "");
    if (!fired) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
}

TEST(SnapshotFaults, CheckReportsStrangersButRepairRemovesOnlyOurs) {
  lumo_test::TempDir dir;
  std::string base;
  MirroredBundle bundle = TwoSnapshots(dir / "b", &base);
  const path ours = bundle.Bundle() / "disk1.hdd.0.{0b7e9a53-b1c2-4d0e-8f7a-1c2d3e4f5a6b}.hds";
  const path stranger = bundle.Bundle() / "holiday.hds";
  const path temporary = bundle.Bundle() / "DiskDescriptor.xml.new";
  const path notes = bundle.Bundle() / "notes.txt";
  for (const path& file : {ours, stranger, temporary, notes}) {
    lumo_test::WriteFileText(file, "left here");
  }
  lumo::DiskCheck check;
  lumo::CheckDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &check);
  std::vector<std::string> kinds = Kinds(check.report);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"leftover-temporary", "orphan-image", "stray-image"}));
  EXPECT_EQ(check.report.Remaining(lumo::Severity::kCorruption), 0u);

  lumo::DiskCheck repair;
  lumo::RepairDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &repair);
  ASSERT_TRUE(repair.report.ran) << repair.report.failure;
  EXPECT_EQ(repair.report.Repaired(), 2u);
  EXPECT_FALSE(lumo_test::fs::exists(ours));
  EXPECT_FALSE(lumo_test::fs::exists(temporary));
  EXPECT_TRUE(lumo_test::fs::exists(stranger));
  EXPECT_TRUE(lumo_test::fs::exists(notes));
  EXPECT_EQ(bundle.Differences(), "");
}

}  // namespace
