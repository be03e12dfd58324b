// A conversion killed (SIGKILL) at one file call after another, in a child
// process: what is left either does not open or is named unfinished by a
// check, which repair then removes whole; a copy that a check passes reads
// every byte of the source; nothing outside the new bundle changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>

#include "disk/lumo_file.h"
#include "manage/convert.h"
#include "manage/disk_check.h"
#include "manage/repair.h"
#include "manage/snapshot_test_support.h"
#include "platform/platform_test_helper.h"

namespace {

using lumo_test::Bytes;
using lumo_test::MirroredBundle;
using lumo_test::fs::path;

// The counting run and the killing runs share this mask, so call number n means the same call in
// both.
constexpr unsigned kKillPoints = lumo_test::kFaultOpen | lumo_test::kFaultWrite |
                                 lumo_test::kFaultFlush | lumo_test::kFaultRename |
                                 lumo_test::kFaultDelete;

bool Convert(const path& source, const path& inner) {
  lumo::ConvertRequest request;
  request.source = lumo_test::ToWide(source);
  request.destination = lumo_test::ToWide(inner);
  lumo::ConvertReport report;
  std::string problem;
  return lumo::ConvertDisk(request, &report, &problem);
}

// Runs the conversion in a child under `plan`; the child's exit status.
int InChild(const std::function<void()>& plan, const path& source, const path& inner,
            int* counted = nullptr) {
  // An exit status carries only eight bits, so the child sends its count of file calls back
  // through a pipe.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    plan();
    // The plan is set in the child, after the fork, so the test process itself is not killed or
    // failed by it.
    const bool done = Convert(source, inner);
    const int calls = lumo_test::CountedCalls();
    if (write(pipeEnds[1], &calls, sizeof calls) != sizeof calls) _exit(3);
    // _exit ends the child without running the exit handlers and buffered output it inherited from
    // the test program.
    _exit(done ? 0 : 1);
  }
  // The parent must give up its own write end: otherwise a child killed before it writes would
  // leave the read below waiting for ever.
  close(pipeEnds[1]);
  int calls = 0;
  // A killed child closes the pipe unwritten, the read gives 0 bytes, and `counted` keeps its old
  // value.
  const bool told = read(pipeEnds[0], &calls, sizeof calls) == sizeof calls;
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (counted != nullptr && told) *counted = calls;
  // A signal is folded in above the child's own codes 0, 1 and 3: SIGKILL, 9, comes back as 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file under `root` with its bytes.
std::map<path, Bytes> Tree(const path& root) {
  std::map<path, Bytes> files;
  for (const auto& entry : lumo_test::fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path()] = lumo_test::ReadFileBytes(entry.path());
  }
  return files;
}

// Empty on failure, which cannot equal the source's content, so a failed read fails the
// comparison.
Bytes ReadWhole(const path& inner, uint64_t sectors) {
  CLumoFile disk(lumo_test::ToWide(inner).c_str(), nullptr, 0, 0, 0, nullptr);
  if (disk.m_hFile == INVALID_HANDLE_VALUE || disk.m_totalSectors < sectors) return {};
  Bytes data(static_cast<size_t>(sectors) * 512);
  if (disk.Read(0, data.data(), static_cast<uint32_t>(sectors)) != sectors) return {};
  return data;
}

bool Opens(const path& inner) {
  CLumoFile disk(lumo_test::ToWide(inner).c_str(), nullptr, 0, 0, 0, nullptr);
  return disk.m_hFile != INVALID_HANDLE_VALUE;
}

bool ReportsUnfinished(const lumo::CheckReport& report) {
  for (const lumo::Problem& problem : report.problems) {
    if (problem.kind == "unfinished-copy" && problem.severity == lumo::Severity::kCorruption) {
      return true;
    }
  }
  return false;
}

TEST(ConvertCrash, AKilledCopyNeverPassesForWholeAndRepairRemovesIt) {
  lumo_test::TempDir dir;
  MirroredBundle source(dir / "src");
  // Sectors 100 to 3099 and 9000 to 13999: neither run starts or ends on a multiple of 2048, and a
  // gap lies between them.
  source.Write(100, 3000, 1);
  source.Write(9000, 5000, 2);
  const Bytes content = source.ReadSnapshot(source.Chain().back());
  const path inner = dir / "out.hdd" / "out.hdd";
  const std::map<path, Bytes> sourceFiles = Tree(dir / "src");

  int total = 0;
  lumo_test::fs::create_directory(inner.parent_path());
  // The fault is set too far off to be reached, so this run completes and only counts the calls.
  ASSERT_EQ(
      InChild([] { lumo_test::FailNthCall(kKillPoints, INT_MAX); }, source.Inner(), inner, &total),
      0);
  ASSERT_GT(total, 20);
  lumo_test::fs::remove_all(inner.parent_path());

  int unfinished = 0;
  // With a total of 100 this tries calls 1 to 12, then every sixth up to 96, then each one to 101,
  // where the kill lies past the last call and the copy completes. The start and the end get the
  // dense steps.
  for (int nth = 1; nth <= total + 1; nth += nth < 12 || nth + 8 > total ? 1 : total / 16) {
    SCOPED_TRACE("killed at call " + std::to_string(nth) + " of " + std::to_string(total));
    lumo_test::fs::create_directory(inner.parent_path());
    const int status =
        InChild([nth] { lumo_test::KillAtNthCall(kKillPoints, nth); }, source.Inner(), inner);
    EXPECT_EQ(status, nth <= total ? 128 + SIGKILL : 0);
    EXPECT_TRUE(Tree(dir / "src") == sourceFiles) << "the source changed";

    lumo::DiskCheck check;
    lumo::CheckDisk(lumo_test::ToWide(inner).c_str(), &check);
    // Three outcomes are told apart: named unfinished, opening as a disk, and neither. The last
    // needs no more checks, since a bundle that does not open cannot pass for a copy.
    if (ReportsUnfinished(check.report)) {
      ++unfinished;
      lumo::DiskCheck repair;
      lumo::RepairDisk(lumo_test::ToWide(inner).c_str(), &repair);
      ASSERT_TRUE(repair.report.ran) << repair.report.failure;
      EXPECT_EQ(repair.report.Remaining(lumo::Severity::kCorruption) +
                    repair.report.Remaining(lumo::Severity::kLeak),
                0u);
      // Repair takes the files away but leaves the folder that the test made.
      EXPECT_TRUE(lumo_test::fs::is_empty(inner.parent_path())) << "repair left files";
    } else if (Opens(inner)) {
      // Not named unfinished: then it is the whole copy.
      EXPECT_TRUE(check.report.ran) << check.report.failure;
      EXPECT_TRUE(check.report.problems.empty()) << check.report.problems[0].kind;
      EXPECT_TRUE(ReadWhole(inner, MirroredBundle::kDiskSectors) == content)
          << "a copy that passes does not hold the source's bytes";
    }
    lumo_test::fs::remove_all(inner.parent_path());
  }
  // Guards the test itself: without enough kills landing in mid-copy, the repair branch would
  // hardly have been tried.
  EXPECT_GT(unfinished, 10);
}

}  // namespace
