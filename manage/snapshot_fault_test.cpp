// Snapshot create and delete with a failure at each call that changes a
// file (write, flush, the folder's flush among them, rename, delete), a
// create killed at each of them, and a second process trying to write the
// disk at each of their file calls: the disk opens at the old or the new
// state with every byte, qemu-img finds the images clean, every file is
// named or reported, and no writer gets in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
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

using lumo_test::MirroredBundle;
using lumo_test::fs::path;

constexpr unsigned kModifying = lumo_test::kFaultWrite | lumo_test::kFaultFlush |
                                lumo_test::kFaultRename | lumo_test::kFaultDelete;
constexpr int kMostCalls = 200;

std::vector<std::string> Kinds(const lumo::CheckReport &report) {
  std::vector<std::string> kinds;
  for (const lumo::Problem &problem : report.problems) kinds.push_back(problem.kind);
  return kinds;
}

// An image file of the bundle that the descriptor does not name and that a
// check does not report as ours to remove; empty when there is none. Then
// repair must leave nothing to report and only the files the descriptor
// names.
std::string UnaccountedAfterRepair(const MirroredBundle &bundle) {
  lumo::DiskCheck check;
  lumo::CheckDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &check);
  const std::vector<path> named = bundle.Images();
  for (const auto &entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
    const path file = entry.path();
    if (file.extension() != ".hds" || std::count(named.begin(), named.end(), file) != 0) continue;
    const bool reported = std::any_of(check.report.problems.begin(), check.report.problems.end(),
                                      [&](const lumo::Problem &p) {
                                        return p.kind == "orphan-image" && p.image == file.string();
                                      });
    if (!reported) return file.filename().string() + " is neither named nor reported";
  }
  lumo::DiskCheck repair;
  lumo::RepairDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &repair);
  lumo::DiskCheck after;
  lumo::CheckDisk(lumo_test::ToWide(bundle.Inner()).c_str(), &after);
  if (!after.report.problems.empty()) return "after repair: " + after.report.problems[0].kind;
  size_t files = 0;
  for (const auto &entry : lumo_test::fs::directory_iterator(bundle.Bundle())) {
    files += entry.path().extension() == ".hds" ? 1 : 0;
  }
  if (files != named.size()) return "repair left image files the descriptor does not name";
  return "";
}

// The new descriptor's temporary file: once it exists, the images are
// claimed and the old descriptor is let go of.
path DescriptorTemporary(const MirroredBundle &bundle) {
  return bundle.Bundle() / "DiskDescriptor.xml.new";
}

path TopImageOfStorage0(const MirroredBundle &bundle) {
  const std::string top = bundle.Chain().back();
  for (const path &image : bundle.Images()) {
    if (image.filename().string().rfind("disk1.hdd.0." + top, 0) == 0) return image;
  }
  return path();
}

// base (blocks of its own) -> A (blocks of its own), the top.
MirroredBundle TwoSnapshots(const path &parent, std::string *base) {
  MirroredBundle bundle(parent);
  bundle.Write(100, 3000, 1);
  *base = bundle.Chain()[0];
  bundle.Snapshot();
  bundle.Write(2000, 3000, 2);
  return bundle;
}

// After a create that may or may not have gone through: the chain is the
// old one or one longer (`*grew`), every snapshot reads as before and the
// new top as the old one, qemu-img finds the images clean, and every image
// file is named or reported ours to remove.
void ExpectOldOrNewAfterCreate(const MirroredBundle &pristine, MirroredBundle *copy, bool *grew) {
  const std::vector<std::string> before = pristine.Chain();
  const std::vector<std::string> chain = copy->Chain();
  *grew = chain.size() == before.size() + 1;
  if (*grew) {
    copy->mirror[chain.back()] = copy->mirror[before.back()];
  } else {
    ASSERT_EQ(chain, before);
  }
  ASSERT_EQ(copy->Differences(), "");
  ASSERT_EQ(lumo_test::CheckProblems(*copy, &pristine), "");
  ASSERT_EQ(UnaccountedAfterRepair(*copy), "");
}

TEST(SnapshotFaults, CreateFailingAtAnyChangeLeavesTheOldOrTheNewDisk) {
  lumo_test::TempDir dir;
  std::string base;
  const MirroredBundle pristine = TwoSnapshots(dir / "pristine", &base);
  bool sawNewButNotDurable = false;
  int nth = 1;
  for (; nth <= kMostCalls; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    lumo_test::FailNthCall(kModifying, nth);
    std::string guid;
    std::string problem;
    const bool done =
        lumo::CreateSnapshot(lumo_test::ToWide(copy.Inner()).c_str(), &guid, &problem);
    const bool fired = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    EXPECT_EQ(done, !fired) << problem;
    bool grew = false;
    ExpectOldOrNewAfterCreate(pristine, &copy, &grew);
    if (HasFatalFailure()) return;
    if (grew && !done) {
      sawNewButNotDurable = true;
      EXPECT_NE(problem.find("opens at the snapshot it had or at the new one"), std::string::npos)
          << problem;
    }
    if (!fired) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
  EXPECT_TRUE(sawNewButNotDurable) << "no failure fell on the folder's flush";
}

TEST(SnapshotFaults, AKilledCreateLeavesNoImageFileUnreported) {
  lumo_test::TempDir dir;
  std::string base;
  const MirroredBundle pristine = TwoSnapshots(dir / "pristine", &base);
  int nth = 1;
  for (; nth <= kMostCalls; ++nth) {
    SCOPED_TRACE("killed at call " + std::to_string(nth));
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    const pid_t child = fork();
    if (child == 0) {
      lumo_test::KillAtNthCall(kModifying | lumo_test::kFaultOpen, nth);
      std::string guid;
      std::string problem;
      _exit(lumo::CreateSnapshot(lumo_test::ToWide(copy.Inner()).c_str(), &guid, &problem) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    bool grew = false;
    ExpectOldOrNewAfterCreate(pristine, &copy, &grew);
    if (HasFatalFailure()) return;
    if (!killed) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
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
      for (const path &image : copy.Images()) {
        if (image.string().find(victim) != std::string::npos) files.push_back(image);
      }
      return files;
    }();
    ASSERT_FALSE(victimFiles.empty());
    lumo_test::FailNthCall(kModifying, nth);
    std::string problem;
    const bool done =
        lumo::DeleteSnapshot(lumo_test::ToWide(copy.Inner()).c_str(), victim, &problem);
    const bool fired = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    const std::vector<std::string> chain = copy.Chain();
    const bool dropped = std::find(chain.begin(), chain.end(), victim) == chain.end();
    if (dropped) copy.mirror.erase(victim);
    // Success means the snapshot and every file of it are gone.
    if (done) {
      EXPECT_TRUE(dropped);
      for (const path &file : victimFiles) EXPECT_FALSE(lumo_test::fs::exists(file)) << file;
    }
    // Whatever the descriptor on disk names is there.
    for (const path &file : copy.Images()) EXPECT_TRUE(lumo_test::fs::exists(file)) << file;
    EXPECT_EQ(done, !fired) << problem;
    ASSERT_EQ(copy.Differences(), "");
    ASSERT_EQ(lumo_test::CheckProblems(copy, &pristine), "");
    ASSERT_EQ(UnaccountedAfterRepair(copy), "");
    if (!fired) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
}

// Two writers from other processes, tried while the operation is paused at
// one of its file calls: the library's own host through the bundle, and
// qemu-io on the top image directly, writing zeros over a block that reads
// as zeros (so that, when admitted before the operation's claims, it
// changes no content).
struct Writers {
  path inner;
  path top;
  path temporary;      // the new descriptor's: once it exists, the claims must hold
  std::string before;  // the descriptor's text; once it changed, the work is done
  bool replaced = false;
  bool holderWrote = false;
  bool qemuWrote = false;
  bool temporaryExisted = false;
};

pid_t Start(const std::string &command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void TryToWrite(void *context) {
  Writers &w = *static_cast<Writers *>(context);
  // Read without the library, which would take a claim of its own.
  std::ifstream file(w.inner.parent_path() / "DiskDescriptor.xml");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  w.replaced = text != w.before;
  if (w.replaced) return;
  w.temporaryExisted = lumo_test::fs::exists(w.temporary);
  // Both at once, as two programs would come.
  const pid_t holder = Start(std::string(DISK_HOLDER) + " '" + w.inner.string() +
                             "' write 0 8 9 </dev/null >/dev/null 2>&1");
  // Block 3 of storage 0: held by no image of the chain.
  const pid_t qemu = Start("qemu-io -f parallels -c 'write -z 3145728 512' '" + w.top.string() +
                           "' </dev/null >/dev/null 2>&1");
  w.holderWrote = Succeeded(holder);
  w.qemuWrote = Succeeded(qemu);
}

// Pauses `operation` on a copy of TwoSnapshots at each of its file calls
// but the first (before which nothing is held) and lets the writers try,
// until the new descriptor is in place. `operation` is told the chain, since
// asking for it makes file calls too.
void WritersRefusedAtEveryCall(
    const std::function<bool(const MirroredBundle &, const std::vector<std::string> &)> &operation,
    const std::function<void(MirroredBundle *)> &expectDone) {
  lumo_test::TempDir dir;
  std::string base;
  const MirroredBundle pristine = TwoSnapshots(dir / "pristine", &base);
  const std::vector<std::string> chain = pristine.Chain();
  constexpr unsigned kEveryCall =
      lumo_test::kFaultAll | lumo_test::kFaultRename | lumo_test::kFaultDelete;
  int nth = 2;
  int qemuRefused = 0;
  for (; nth <= kMostCalls; ++nth) {
    SCOPED_TRACE("paused at call " + std::to_string(nth));
    MirroredBundle copy = pristine.CopyTo(dir / "work");
    Writers seen;
    seen.inner = copy.Inner();
    seen.top = TopImageOfStorage0(copy);
    seen.temporary = DescriptorTemporary(copy);
    const lumo_test::Bytes text = lumo_test::ReadFileBytes(copy.Bundle() / "DiskDescriptor.xml");
    seen.before.assign(text.begin(), text.end());
    lumo_test::PauseAtNthCall(kEveryCall, nth, TryToWrite, &seen);
    const bool done = operation(copy, chain);
    const bool paused = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    ASSERT_TRUE(done);
    EXPECT_FALSE(seen.holderWrote) << "a second host wrote the disk";
    if (seen.temporaryExisted) {
      EXPECT_FALSE(seen.qemuWrote) << "qemu-io wrote the top image";
    }
    qemuRefused += paused && !seen.replaced && !seen.qemuWrote ? 1 : 0;
    expectDone(&copy);
    // What qemu-img finds after each call is the failing-call tests' to show.
    ASSERT_EQ(copy.Differences(), "");
    if (!paused) break;
  }
  EXPECT_GT(nth, 5);
  EXPECT_LE(nth, kMostCalls);
  EXPECT_GT(qemuRefused, 0);
}

TEST(SnapshotClaims, NoWriterGetsInWhileASnapshotIsTaken) {
  WritersRefusedAtEveryCall(
      [](const MirroredBundle &bundle, const std::vector<std::string> &) {
        std::string guid;
        std::string problem;
        const bool done =
            lumo::CreateSnapshot(lumo_test::ToWide(bundle.Inner()).c_str(), &guid, &problem);
        if (!done) ADD_FAILURE() << problem;
        return done;
      },
      [](MirroredBundle *bundle) {
        const std::vector<std::string> chain = bundle->Chain();
        ASSERT_EQ(chain.size(), 3u);
        bundle->mirror[chain.back()] = bundle->mirror[chain[1]];
      });
}

TEST(SnapshotClaims, NoWriterGetsInWhileASnapshotIsDeleted) {
  WritersRefusedAtEveryCall(
      [](const MirroredBundle &bundle, const std::vector<std::string> &chain) {
        std::string problem;
        const bool done =
            lumo::DeleteSnapshot(lumo_test::ToWide(bundle.Inner()).c_str(), chain[0], &problem);
        if (!done) ADD_FAILURE() << problem;
        return done;
      },
      [](MirroredBundle *bundle) {
        const std::vector<std::string> chain = bundle->Chain();
        ASSERT_EQ(chain.size(), 1u);
        const lumo_test::Bytes top = bundle->mirror[chain[0]];
        bundle->mirror = {{chain[0], top}};
      });
}

TEST(SnapshotFaults, CheckReportsStrangersButRepairRemovesOnlyOurs) {
  lumo_test::TempDir dir;
  std::string base;
  MirroredBundle bundle = TwoSnapshots(dir / "b", &base);
  const path ours = bundle.Bundle() / "disk1.hdd.0.{0b7e9a53-b1c2-4d0e-8f7a-1c2d3e4f5a6b}.hds";
  const path stranger = bundle.Bundle() / "holiday.hds";
  const path temporary = bundle.Bundle() / "DiskDescriptor.xml.new";
  const path notes = bundle.Bundle() / "notes.txt";
  for (const path &file : {ours, stranger, temporary, notes}) {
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
