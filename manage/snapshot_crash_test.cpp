// Snapshot deletion and compaction killed (SIGKILL) at one file call after
// another, in a child process: afterwards every snapshot left on the chain
// reads as before, qemu-img finds no damage in any image, and running the
// operation again finishes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "manage/compact.h"
#include "manage/image_check_test_support.h"
#include "manage/manage_test_support.h"
#include "manage/snapshot_delete.h"
#include "manage/snapshot_test_support.h"
#include "platform/platform_test_helper.h"

namespace {

using lumo_test::MirroredBundle;

// Every call an interrupted step could sit between: opening, writing, and
// measuring a file (which comes just before cutting it).
constexpr unsigned kKillPoints =
    lumo_test::kFaultOpen | lumo_test::kFaultWrite | lumo_test::kFaultSize;
constexpr int kMostPoints = 400;

// Kills `operation` on a fresh copy of `pristine` at each point in turn
// until it completes; after each kill checks what a user would find, and
// after some that `operation` run again completes and leaves the same.
void KillAtEveryPoint(const MirroredBundle& pristine, const lumo_test::fs::path& work,
                      const std::function<bool(const MirroredBundle&)>& operation,
                      const std::function<void(MirroredBundle*)>& expectDone) {
  ASSERT_EQ(lumo_test::CheckProblems(pristine), "");
  int nth = 1;
  for (; nth <= kMostPoints; ++nth) {
    MirroredBundle copy = pristine.CopyTo(work);
    const bool killed = lumo_test::KilledAt(kKillPoints, nth, [&] { return operation(copy); });
    ASSERT_EQ(copy.Differences(false), "") << "killed at call " << nth;
    ASSERT_EQ(lumo_test::CheckProblems(copy, &pristine), "") << "killed at call " << nth;
    if (!killed) {
      expectDone(&copy);
      ASSERT_EQ(copy.Differences(), "") << "finished at call " << nth;
      break;
    }
    // Finishing the work after a kill, at every third point: each costs
    // as much again as the kill itself.
    if (nth % 3 != 1) continue;
    ASSERT_TRUE(operation(copy)) << "rerun after a kill at call " << nth;
    expectDone(&copy);
    ASSERT_EQ(copy.Differences(), "") << "finished after a kill at call " << nth;
  }
  EXPECT_GT(nth, 5) << "too few points to have been interrupted anywhere";
  EXPECT_LE(nth, kMostPoints) << "the operation never got to its end";
}

// base -> A -> B, each of them holding blocks of its own.
MirroredBundle ThreeSnapshots(const lumo_test::fs::path& parent, std::string* a) {
  MirroredBundle bundle(parent);
  *a = bundle.Snapshot();
  bundle.Write(100, 3000, 1);
  bundle.Write(9000, 200, 0);
  bundle.Snapshot();
  bundle.Write(6144, 2048, 3);  // B's first block is the last of storage 0
  bundle.Write(2000, 3000, 2);
  return bundle;
}

TEST(SnapshotCrash, DeleteKilledAnywhereLeavesEverySnapshotReadingAsBefore) {
  lumo_test::TempDir dir;
  std::string a;
  const MirroredBundle pristine = ThreeSnapshots(dir / "pristine", &a);
  const std::string base = pristine.Chain()[0];
  for (const std::string& victim : {base, a}) {
    SCOPED_TRACE(victim);
    KillAtEveryPoint(
        pristine, dir / "work",
        [&](const MirroredBundle& bundle) {
          // Once the descriptor dropped it, the deletion is done; its files
          // may be left, as leaked space.
          const std::vector<std::string> chain = bundle.Chain();
          if (std::find(chain.begin(), chain.end(), victim) == chain.end()) return true;
          std::string problem;
          return lumo::DeleteSnapshot(lumo_test::ToWide(bundle.Inner()).c_str(), victim, &problem);
        },
        [&](MirroredBundle* bundle) { bundle->mirror.erase(victim); });
  }
}

TEST(SnapshotCrash, CompactKilledAnywhereLeavesEverySnapshotReadingAsBefore) {
  lumo_test::TempDir dir;
  std::string a;
  MirroredBundle pristine = ThreeSnapshots(dir / "pristine", &a);
  // The top's first block turns all zero over nothing: dropped, and the
  // blocks after it move into its place.
  pristine.Write(6144, 2048, 0);
  pristine.Write(14336, 2048, 6);
  {
    // The work to be interrupted: blocks dropped and blocks moved.
    const MirroredBundle trial = pristine.CopyTo(dir / "trial");
    lumo::CompactReport report;
    std::string problem;
    ASSERT_TRUE(lumo::CompactDisk(lumo_test::ToWide(trial.Inner()).c_str(), &report, &problem));
    EXPECT_GT(report.blocksDropped, 0u);
    EXPECT_GT(report.blocksMoved, 0u);
  }
  KillAtEveryPoint(
      pristine, dir / "work",
      [](const MirroredBundle& bundle) {
        lumo::CompactReport report;
        std::string problem;
        const bool done =
            lumo::CompactDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &report, &problem);
        if (!done) ADD_FAILURE() << problem;
        return done;
      },
      [](MirroredBundle*) {});
}

}  // namespace
