// Reverting to a snapshot on real bundles, with a mirror of what every
// snapshot reads, and killed (SIGKILL) at one file call after another.
#include "manage/snapshot_revert.h"

#include <gtest/gtest.h>

#include <string>

#include "manage/image_check_test_support.h"
#include "manage/manage_test_support.h"
#include "manage/snapshot_test_support.h"
#include "platform/platform_test_helper.h"

namespace {

using lumo_test::MirroredBundle;

bool Revert(const MirroredBundle& bundle, const std::string& guid, bool force, std::string* fresh,
            std::string* problem) {
  return lumo::RevertSnapshot(lumo_test::ToWide(bundle.Inner()).c_str(), guid, force, fresh,
                              problem);
}

// The mirror after a revert to `kept`: what is above it goes, the new top
// reads as it.
void Reverted(MirroredBundle* bundle, const std::vector<std::string>& before,
              const std::string& kept, const std::string& fresh) {
  for (auto it = before.rbegin(); *it != kept; ++it) bundle->mirror.erase(*it);
  bundle->mirror[fresh] = bundle->mirror[kept];
}

TEST(SnapshotRevert, DropsWhatWasWrittenSinceOnlyWhenForced) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string base = bundle.Chain()[0];
  const std::string a = bundle.Snapshot();
  bundle.Write(100, 3000, 1);
  std::string fresh;
  std::string problem;
  EXPECT_FALSE(Revert(bundle, a, true, &fresh, &problem));
  EXPECT_NE(problem.find("is the newest"), std::string::npos) << problem;
  EXPECT_FALSE(Revert(bundle, "{11111111-2222-3333-4444-555555555555}", true, &fresh, &problem));
  EXPECT_FALSE(Revert(bundle, base, false, &fresh, &problem));
  EXPECT_NE(problem.find("--force"), std::string::npos) << problem;
  EXPECT_EQ(bundle.Differences(), "");

  const std::vector<std::string> before = bundle.Chain();
  ASSERT_TRUE(Revert(bundle, base, true, &fresh, &problem)) << problem;
  Reverted(&bundle, before, base, fresh);
  EXPECT_EQ(bundle.Chain(), (std::vector<std::string>{base, fresh}));
  EXPECT_EQ(bundle.Differences(), "");
  EXPECT_EQ(lumo_test::CheckProblems(bundle), "");
  // The dropped snapshot's files are gone; the new top takes writes.
  for (const lumo_test::fs::path& image : bundle.Images())
    EXPECT_TRUE(lumo_test::fs::exists(image));
  size_t left = 0;
  for (const auto& entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
    left += entry.path().filename().string().find(a.substr(1, 8)) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(left, 0u);
  bundle.Write(9000, 10, 2);
  EXPECT_EQ(bundle.Differences(), "");
}

TEST(SnapshotRevert, EmptySnapshotsAboveGoWithoutForce) {
  lumo_test::TempDir dir;
  MirroredBundle bundle(dir.path());
  const std::string base = bundle.Chain()[0];
  const std::string a = bundle.Snapshot();
  bundle.Write(500, 10, 3);
  bundle.Snapshot();
  bundle.Snapshot();
  // A holds a write, the two above it nothing: reverting to A loses nothing.
  const std::vector<std::string> before = bundle.Chain();
  std::string fresh;
  std::string problem;
  ASSERT_TRUE(Revert(bundle, a, false, &fresh, &problem)) << problem;
  Reverted(&bundle, before, a, fresh);
  EXPECT_EQ(bundle.Chain(), (std::vector<std::string>{base, a, fresh}));
  EXPECT_EQ(bundle.Differences(), "");
}

TEST(SnapshotRevertCrash, KilledAnywhereLeavesTheDiskAsItWasOrReverted) {
  lumo_test::TempDir dir;
  MirroredBundle pristine(dir / "pristine");
  const std::string base = pristine.Chain()[0];
  pristine.Snapshot();
  pristine.Write(6144, 2048, 4);
  const std::vector<std::string> before = pristine.Chain();
  constexpr unsigned kPoints = lumo_test::kFaultOpen | lumo_test::kFaultWrite |
                               lumo_test::kFaultFlush | lumo_test::kFaultRename |
                               lumo_test::kFaultDelete;
  int nth = 1;
  for (; nth <= 200; ++nth) {
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    const bool killed = lumo_test::KilledAt(kPoints, nth, [&] {
      std::string fresh;
      std::string problem;
      return Revert(copy, base, true, &fresh, &problem);
    });
    // A run that got to the end must have succeeded.
    if (!killed) {
      ASSERT_FALSE(HasFailure()) << nth;
    }
    const std::vector<std::string> chain = copy.Chain();
    if (chain == before) {
      EXPECT_EQ(copy.Differences(), "") << "killed at call " << nth;
    } else {
      ASSERT_EQ(chain.size(), 2u) << "killed at call " << nth;
      Reverted(&copy, before, base, chain[1]);
      EXPECT_EQ(copy.Differences(), "") << "killed at call " << nth;
    }
    // No descriptor names a file that is not there.
    for (const lumo_test::fs::path& image : copy.Images()) {
      EXPECT_TRUE(lumo_test::fs::exists(image)) << image << " at call " << nth;
    }
    EXPECT_EQ(lumo_test::CheckProblems(copy), "") << "killed at call " << nth;
    if (!killed) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, 200);
}

}  // namespace
