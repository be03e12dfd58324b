// A process writing through the library is killed (SIGKILL) in the middle
// of its work, several times. Afterwards the disk opens, every sector holds
// its old content or the content of a write that covered it, qemu-img finds
// no corruption in any image (leaked space is fine: blocks the dead process
// appended are simply not referenced), and a later session writes and
// closes normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "platform/platform_test_helper.h"
#include "tests/host_disk.h"

namespace lumo_test {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 2048;
constexpr uint64_t kDiskSectors = 8 * kBlock;
constexpr int kRounds = 3;
constexpr int kWritesPerRound = 200;  // the child then waits to be killed
constexpr uint32_t kMaxWriteSectors = 3 * kBlock / 2;
using lumo::kNullGuid;
const char kTag[8] = {'c', 'r', 'a', 's', 'h', 'w', 'r', '!'};

struct Write {
  uint64_t sector;
  uint32_t count;
};

// The workload of one round, the same in the child and in the parent.
std::vector<Write> Workload(int round) {
  std::mt19937_64 random(static_cast<uint64_t>(round) * 7919 + 17);
  std::vector<Write> writes;
  for (int i = 0; i < kWritesPerRound; ++i) {
    Write w;
    w.count = 1 + static_cast<uint32_t>(random() % kMaxWriteSectors);
    w.sector = random() % (kDiskSectors - w.count + 1);
    writes.push_back(w);
  }
  return writes;
}

// A written sector names its round, its write and itself, so the parent can
// tell which write put it there and what all of its bytes must be.
Bytes SectorOf(int round, int write, uint64_t sector) {
  Bytes bytes = Pattern(static_cast<uint32_t>(round * 100003 + write), sector, 1);
  std::memcpy(bytes.data(), kTag, sizeof kTag);
  const uint64_t fields[3] = {static_cast<uint64_t>(round), static_cast<uint64_t>(write), sector};
  std::memcpy(bytes.data() + sizeof kTag, fields, sizeof fields);
  return bytes;
}

Bytes DataOf(int round, int write, const Write& w) {
  Bytes data;
  for (uint64_t s = w.sector; s < w.sector + w.count; ++s) {
    const Bytes one = SectorOf(round, write, s);
    data.insert(data.end(), one.begin(), one.end());
  }
  return data;
}

// Child: writes the round's workload, telling the parent after each write,
// then waits to be killed. Never returns.
[[noreturn]] void RunWorkload(const fs::path& disk, int round, int progress) {
  std::unique_ptr<HostDisk> host = HostDisk::Open(disk);
  if (!host) _exit(3);
  const std::vector<Write> writes = Workload(round);
  for (int i = 0; i < kWritesPerRound; ++i) {
    if (!host->Write(writes[i].sector, DataOf(round, i, writes[i]))) _exit(4);
    const char done = 1;
    if (write(progress, &done, 1) != 1) _exit(5);  // the parent keeps reading until the kill
  }
  for (;;) pause();
}

// Starts the workload and kills it after `writesBeforeKill` writes and a
// short random delay (so the kill may land inside a write).
void WriteAndKill(const fs::path& disk, int round, int writesBeforeKill, int delayMicros) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    RunWorkload(disk, round, pipeFds[1]);
  }
  close(pipeFds[1]);
  int seen = 0;
  char done;
  while (seen < writesBeforeKill && read(pipeFds[0], &done, 1) == 1) ++seen;
  EXPECT_EQ(seen, writesBeforeKill) << "the workload stopped early";
  std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(pipeFds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the workload ended by itself, status " << status;
}

// Each sector holds its content from before the round, or exactly what one
// of the round's writes that covered it sent.
void ExpectOldOrWritten(const Bytes& now, const Bytes& before, int round) {
  const std::vector<Write> writes = Workload(round);
  ASSERT_EQ(now.size(), before.size());
  int bad = 0;
  for (uint64_t s = 0; s < kDiskSectors && bad < 5; ++s) {
    const auto at = static_cast<ptrdiff_t>(s * kSector);
    const Bytes sector(now.begin() + at, now.begin() + at + kSector);
    if (std::equal(sector.begin(), sector.end(), before.begin() + at)) continue;
    uint64_t fields[3] = {};
    std::memcpy(fields, sector.data() + sizeof kTag, sizeof fields);
    const bool tagged = std::memcmp(sector.data(), kTag, sizeof kTag) == 0;
    const uint64_t write = fields[1];
    const bool known = tagged && fields[0] == static_cast<uint64_t>(round) &&
                       write < writes.size() && fields[2] == s && s >= writes[write].sector &&
                       s < writes[write].sector + writes[write].count;
    if (known && sector == SectorOf(round, static_cast<int>(write), s)) continue;
    ADD_FAILURE() << "sector " << s << " holds content that no write of round " << round
                  << " put there";
    ++bad;
  }
}

void ExpectNoCorruption(const std::vector<fs::path>& images) {
  for (const fs::path& image : images) {
    std::string report;
    const int status = QemuImgCheck(image, &report);
    EXPECT_TRUE(status == 0 || status == 3) << image.filename() << ": " << report;
    EXPECT_EQ(TableProblems(image), "") << image.filename();
  }
}

void CrashRounds(const fs::path& disk, const std::vector<fs::path>& images) {
  std::mt19937 random(4242);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes before;
    {
      std::unique_ptr<HostDisk> host = HostDisk::Open(disk);
      ASSERT_TRUE(host);
      ASSERT_TRUE(host->ReadAll(&before));
      ASSERT_EQ(before.size(), kDiskSectors * kSector);
    }
    const int writes = 1 + static_cast<int>(random() % (kWritesPerRound / 2));
    WriteAndKill(disk, round, writes, static_cast<int>(random() % 3000));
    if (::testing::Test::HasFatalFailure()) return;

    Bytes after;
    {
      std::unique_ptr<HostDisk> host = HostDisk::Open(disk);
      ASSERT_TRUE(host) << "the disk does not open after the crash";
      ASSERT_TRUE(host->ReadAll(&after));
    }
    ExpectOldOrWritten(after, before, round);
    ExpectNoCorruption(images);

    // A later session writes across blocks and closes normally.
    const uint64_t sector = (round * 3001) % (kDiskSectors - 3000);
    const Bytes data = Pattern(static_cast<uint32_t>(round), sector, 3000);
    {
      std::unique_ptr<HostDisk> host = HostDisk::Open(disk);
      ASSERT_TRUE(host);
      ASSERT_TRUE(host->Write(sector, data));
    }
    std::unique_ptr<HostDisk> host = HostDisk::Open(disk);
    ASSERT_TRUE(host);
    Bytes back;
    ASSERT_TRUE(host->Read(sector, 3000, &back));
    EXPECT_TRUE(back == data);
    host.reset();
    ExpectNoCorruption(images);
  }
}

TEST(CrashConsistency, KilledWriterLeavesAnExpandingDiskConsistent) {
  TempDir dir;
  const fs::path inner = dir / "disk.hdd";
  const WString wide = ToWide(inner);
  ASSERT_EQ(CreateLumoFile(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr,
                           kDiskSectors, 0, 0, nullptr, nullptr, nullptr),
            1);
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".hds") images.push_back(entry.path());
  }
  ASSERT_EQ(images.size(), 1u);
  CrashRounds(inner, images);
}

TEST(CrashConsistency, KilledWriterLeavesASnapshotChainConsistent) {
  TempDir dir;
  ExpandingImage base;
  base.totalSectors = kDiskSectors;
  base.blocks = {{0, Pattern(1, 0, kBlock)},
                 {2, Pattern(1, 2 * kBlock, kBlock)},
                 {5, Pattern(1, 5 * kBlock, kBlock)}};
  ExpandingImage child;
  child.totalSectors = kDiskSectors;
  child.blocks = {{2, Pattern(2, 2 * kBlock, kBlock)}, {6, Pattern(2, 6 * kBlock, kBlock)}};
  Bundle bundle;
  bundle.name = "disk.hdd";
  bundle.descriptor.diskSize = kDiskSectors;
  bundle.descriptor.storages = {
      {0,
       kDiskSectors,
       kBlock,
       {{kGuidA, "Compressed", "base.hds"}, {kGuidB, "Compressed", "child.hds"}}}};
  bundle.descriptor.shots = {{kGuidA, kNullGuid}, {kGuidB, kGuidA}};
  bundle.images = {{"base.hds", base.Build()}, {"child.hds", child.Build()}};
  bundle.Write(dir.path());
  const Bytes baseBytes = ReadFileBytes(dir / "base.hds");
  CrashRounds(dir / "disk.hdd", {dir / "base.hds", dir / "child.hds"});
  EXPECT_TRUE(ReadFileBytes(dir / "base.hds") == baseBytes) << "the parent image was written";
}

// A creating process killed at each file call it makes in turn. Afterwards
// the disk's path opens as nothing, as the old disk whole, or as the new
// disk whole: never as a smaller disk, nor as old and new pieces together.
// A later creation over whatever was left then succeeds.
constexpr uint64_t kPieceSectors = 3989504;
constexpr uint64_t kNewSectors = 2 * kPieceSectors + 2048;  // split: three pieces
constexpr uint64_t kOldSectors = 4096;

int32_t Create(const fs::path& inner, uint64_t sectors, int32_t split) {
  const WString wide = ToWide(inner);
  return CreateLumoFile(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr, sectors, 0,
                        split, nullptr, nullptr, nullptr);
}

// What the disk at `inner` opens as: 0 for nothing, else its size after
// checking that its first sector of each piece and its last sector read.
uint64_t OpensAs(const fs::path& inner, Bytes* first) {
  std::unique_ptr<HostDisk> disk = HostDisk::Open(inner);
  if (!disk) return 0;
  const uint64_t sectors = disk->TotalSectors();
  Bytes sector;
  for (uint64_t at = kPieceSectors; at < sectors; at += kPieceSectors) {
    EXPECT_TRUE(disk->Read(at, 1, &sector)) << "sector " << at;
  }
  EXPECT_TRUE(disk->Read(sectors - 1, 1, &sector)) << "the last sector";
  EXPECT_TRUE(disk->Read(0, 1, first));
  return sectors;
}

TEST(CrashConsistency, KilledCreationLeavesNoHalfMadeDisk) {
  const Bytes oldData = Pattern(77, 0, 1);
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a disk" : "a new disk");
    bool finished = false;
    for (int nth = 1; !finished && nth < 200; ++nth) {
      SCOPED_TRACE("killed at file call " + std::to_string(nth));
      TempDir dir;
      const fs::path inner = dir / "d.hdd" / "d.hdd";
      fs::create_directory(dir / "d.hdd");
      if (replacing) {
        ASSERT_EQ(Create(inner, kOldSectors, 0), 1);
        std::unique_ptr<HostDisk> old = HostDisk::Open(inner);
        ASSERT_TRUE(old && old->Write(0, oldData));
      }
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        KillAtNthCall(kFaultOpen | kFaultWrite | kFaultFlush, nth);
        _exit(Create(inner, kNewSectors, 1) == 1 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      finished = WIFEXITED(status);
      if (finished) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the creation failed by itself";
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }

      Bytes first;
      const uint64_t sectors = OpensAs(inner, &first);
      if (finished) {
        EXPECT_EQ(sectors, kNewSectors);
      }
      if (sectors == kNewSectors) {
        EXPECT_EQ(first, Bytes(kSector, 0));
      } else if (sectors != 0) {
        EXPECT_TRUE(replacing && sectors == kOldSectors && first == oldData)
            << "opens as a disk of " << sectors << " sectors";
      }
      ASSERT_EQ(Create(inner, kNewSectors, 1), 1) << "over what the killed creation left";
      EXPECT_EQ(OpensAs(inner, &first), kNewSectors);
    }
    EXPECT_TRUE(finished) << "the creation never completed";
  }
}

}  // namespace
}  // namespace lumo_test
