// Failing file calls across the whole library (the platform layer's fault
// injection, so Linux only). Every call of an operation fails in turn, the
// 1st, the 2nd, ... until a run completes without the fault; for writes,
// every transfer also comes up short in turn. After each run: a failure was
// reported, no stored table entry points at a block that was not written in
// full, and every sector reads as its old or its new content, in the same
// session and after reopening.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error_cell.h"
#include "common/guid.h"
#include "disk/lumo_file.h"
#include "platform/platform_test_helper.h"
#include "tests/error_cell_guard.h"
#include "tests/host_disk.h"

namespace lumo_test {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 2048;
constexpr int kMaxRuns = 400;  // far more calls than any operation here makes
using lumo::kNullGuid;

enum class Fault { kFail, kShorten };

const char* Name(Fault fault) { return fault == Fault::kFail ? "failed call" : "short transfer"; }

void Plan(Fault fault, int nth) {
  if (fault == Fault::kFail) {
    FailNthCall(kFaultAll, nth);
  } else {
    ShortenNthTransfer(kFaultRead | kFaultWrite, nth);
  }
}

// Calls `run(n)` for n = 1, 2, ... until it reports that the planned fault
// did not fire; returns how many runs faulted.
int Sweep(const std::function<bool(int)>& run) {
  for (int n = 1; n <= kMaxRuns; ++n) {
    SCOPED_TRACE("fault at call " + std::to_string(n));
    const bool fired = run(n);
    ClearFaults();
    if (::testing::Test::HasFatalFailure()) return n;
    if (!fired) return n - 1;
  }
  ADD_FAILURE() << "the operation never completed";
  return kMaxRuns;
}

// Every sector of `seen` equals that sector of `before` or of `after`.
::testing::AssertionResult OldOrNew(const Bytes& seen, const Bytes& before, const Bytes& after) {
  if (seen.size() != before.size()) {
    return ::testing::AssertionFailure() << "read " << seen.size() << " bytes of " << before.size();
  }
  for (size_t at = 0; at < seen.size(); at += kSector) {
    const auto sector = [&](const Bytes& b) {
      return Bytes(b.begin() + at, b.begin() + at + kSector);
    };
    if (sector(seen) != sector(before) && sector(seen) != sector(after)) {
      return ::testing::AssertionFailure()
             << "sector " << at / kSector << " holds neither its old nor its new content";
    }
  }
  return ::testing::AssertionSuccess();
}

void ExpectSoundImages(const std::vector<fs::path>& images, bool leaksAllowed) {
  for (const fs::path& image : images) {
    SCOPED_TRACE(image.filename().string());
    EXPECT_EQ(TableProblems(image), "");
    std::string report;
    const int status = QemuImgCheck(image, &report);
    if (leaksAllowed && status == 3) continue;
    EXPECT_EQ(status, 0) << report;
  }
}

Bytes Overlay(Bytes content, uint64_t sector, const Bytes& data) {
  std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(sector * kSector));
  return content;
}

// ---------------------------------------------------------------- creation

struct CreationCase {
  const char* what;
  uint64_t sectors;
  int32_t preallocate;
  int32_t split;
  std::vector<std::pair<uint64_t, uint32_t>> samples;  // ranges read back as zeros
};

int32_t Create(const fs::path& inner, const CreationCase& c) {
  const WString wide = ToWide(inner);
  return CreateLumoFile(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr, c.sectors,
                        c.preallocate, c.split, nullptr, nullptr, nullptr);
}

std::vector<fs::path> ImageFiles(const fs::path& dir) {
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".hds") images.push_back(entry.path());
  }
  return images;
}

// Whatever a creation leaves behind reads as zeros wherever it opens, and
// every image file it leaves is complete.
void CheckCreated(const fs::path& inner, const CreationCase& c, bool created) {
  std::vector<fs::path> expanding;
  for (const fs::path& image : ImageFiles(inner.parent_path())) {
    if (c.preallocate) {
      EXPECT_EQ(fs::file_size(image) % (kBlock * kSector), 0u) << image;
    } else {
      expanding.push_back(image);
    }
  }
  ExpectSoundImages(expanding, false);
  std::unique_ptr<HostDisk> disk = HostDisk::Open(inner);
  if (created) {
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->TotalSectors(), c.sectors);
  }
  if (!disk) return;
  for (const auto& [sector, count] : c.samples) {
    Bytes data;
    const bool read = disk->Read(sector, count, &data);
    if (created) {
      EXPECT_TRUE(read) << "sector " << sector;
    }
    if (read) {
      EXPECT_TRUE(data == Bytes(data.size(), 0)) << "sector " << sector << " is not zero";
    }
  }
}

TEST(FaultInjection, CreationFailsCleanlyAtEveryCall) {
  const CreationCase cases[] = {
      {"plain", 6144, 1, 0, {{0, 6144}}},
      {"expanding", 6144, 0, 0, {{0, 6144}}},
      {"expanding, split", 3989504 + 2048, 0, 1, {{0, 2048}, {3989504 - 8, 16}, {3989504, 2048}}},
  };
  for (const CreationCase& c : cases) {
    for (Fault fault : {Fault::kFail, Fault::kShorten}) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(fault));
      const int faulted = Sweep([&](int n) {
        TempDir dir;
        const fs::path inner = dir / "disk.hdd";
        Plan(fault, n);
        const int32_t result = Create(inner, c);
        const bool fired = FaultFired();
        ClearFaults();
        EXPECT_EQ(result, fired ? 0 : 1);
        CheckCreated(inner, c, result == 1);
        return fired;
      });
      EXPECT_GT(faulted, 1);
    }
  }
}

// ------------------------------------------------------------------ writes

// Four blocks of 2048 sectors; the base holds blocks 0 and 1.
Bytes BaseImage() {
  ExpandingImage base;
  base.totalSectors = 4 * kBlock;
  base.blocks = {{0, Pattern(1, 0, kBlock)}, {1, Pattern(1, kBlock, kBlock)}};
  return base.Build();
}

// The base alone, in a bundle written afresh for each run.
Bundle SoloBundle() {
  Bundle bundle;
  bundle.name = "disk.hdd";
  bundle.descriptor.diskSize = 4 * kBlock;
  bundle.descriptor.storages = {{0, 4 * kBlock, kBlock, {{kGuidA, "Compressed", "base.hds"}}}};
  bundle.descriptor.shots = {{kGuidA, kNullGuid}};
  bundle.images = {{"base.hds", BaseImage()}};
  return bundle;
}

// The base below a child snapshot that holds block 3.
Bundle ChainBundle() {
  ExpandingImage child;
  child.totalSectors = 4 * kBlock;
  child.blocks = {{3, Pattern(2, 3 * kBlock, kBlock)}};
  Bundle bundle = SoloBundle();
  bundle.descriptor.storages[0].images.push_back({kGuidB, "Compressed", "child.hds"});
  bundle.descriptor.shots.push_back({kGuidB, kGuidA});
  bundle.images.push_back({"child.hds", child.Build()});
  return bundle;
}

struct WriteCase {
  const char* what;
  Bundle bundle;
  uint64_t sector;
  Bytes data;
};

std::vector<WriteCase> WriteCases() {
  // Into the child: a partial block over the parent's data (filled from
  // it), a whole block held nowhere (written from the buffer), and part of
  // the child's own block (in place).
  WriteCase chain{"child over its parent", ChainBundle(), kBlock + 1000,
                  Pattern(9, kBlock + 1000, 2 * kBlock - 500)};
  // Into a lone base: a partial block filled with zeros, then a block of
  // zeros, which is not written at all.
  Bytes soloData = Pattern(8, 2 * kBlock + 100, kBlock - 100);
  soloData.resize(soloData.size() + kBlock * kSector, 0);
  WriteCase solo{"base alone", SoloBundle(), 2 * kBlock + 100, soloData};
  return {chain, solo};
}

Bytes ContentOf(const fs::path& inner) {
  std::unique_ptr<HostDisk> disk = HostDisk::Open(inner);
  Bytes content;
  EXPECT_TRUE(disk && disk->ReadAll(&content));
  return content;
}

// One faulted run of a write case, in a fresh copy of its bundle.
struct WriteRun {
  const WriteCase& c;
  Fault fault;
  int nth;
  fs::path dir;
  const Bytes& before;  // the disk's content without the case's write
  const Bytes& after;   // and with it
};

// Sweeps each write case with each kind of fault; `run` reports whether the
// planned fault fired. Each sweep must fault more than `atLeast` runs.
void SweepWrites(int atLeast, const std::function<bool(const WriteRun&)>& run) {
  for (const WriteCase& c : WriteCases()) {
    TempDir scratch;
    c.bundle.Write(scratch.path());
    const Bytes before = ContentOf(scratch / "disk.hdd");
    const Bytes after = Overlay(before, c.sector, c.data);
    for (Fault fault : {Fault::kFail, Fault::kShorten}) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(fault));
      const int faulted = Sweep([&](int n) {
        TempDir dir;
        c.bundle.Write(dir.path());
        return run(WriteRun{c, fault, n, dir.path(), before, after});
      });
      EXPECT_GT(faulted, atLeast);
    }
  }
}

TEST(FaultInjection, AllocatingWritesFailCleanlyAtEveryCall) {
  // The images open with the disk, so a write into a lone base may make a
  // single call of its own.
  SweepWrites(0, [](const WriteRun& r) {
    ErrorCell cell;
    Bytes seen;
    bool sessionRead = false;
    bool fired = false;
    {
      std::unique_ptr<HostDisk> disk = HostDisk::Open(r.dir / "disk.hdd");
      EXPECT_TRUE(disk);
      if (!disk) return false;
      Plan(r.fault, r.nth);
      const bool written = disk->Write(r.c.sector, r.c.data);
      fired = FaultFired();
      ClearFaults();
      if (!fired) {
        EXPECT_TRUE(written);
      }
      // A failed call always has a code; a short transfer may look like a
      // short file, which fails without one.
      if (!written && r.fault == Fault::kFail) {
        EXPECT_NE(cell.value(), 0) << "a failed write left no code";
      }
      // A session that met a short transfer may refuse to read on, but what
      // it does read is the old or the new content.
      sessionRead = disk->ReadAll(&seen);
      if (r.fault == Fault::kFail) {
        EXPECT_TRUE(sessionRead) << "a failed call left the disk unreadable";
      }
      if (written) {
        EXPECT_TRUE(sessionRead && seen == r.after)
            << "a write reported as done did not store everything";
      } else if (sessionRead) {
        EXPECT_TRUE(OldOrNew(seen, r.before, r.after));
      }
    }
    ExpectSoundImages(r.c.bundle.ImagePaths(r.dir), true);
    const Bytes reopened = ContentOf(r.dir / "disk.hdd");
    EXPECT_TRUE(OldOrNew(reopened, r.before, r.after));
    if (sessionRead) {
      EXPECT_TRUE(reopened == seen) << "the reopened disk differs from the session";
    }
    return fired;
  });
}

// ------------------------------------------------------------------- close

TEST(FaultInjection, CloseLosesOnlyWhatItCouldNotWriteBack) {
  SweepWrites(0, [](const WriteRun& r) {
    ErrorCell cell;
    std::unique_ptr<HostDisk> disk = HostDisk::Open(r.dir / "disk.hdd");
    EXPECT_TRUE(disk && disk->Write(r.c.sector, r.c.data));
    if (!disk) return false;
    Plan(r.fault, r.nth);
    disk.reset();
    const bool fired = FaultFired();
    ClearFaults();
    // A refused write-back reports the system's own code.
    if (fired && r.fault == Fault::kFail) {
      EXPECT_EQ(cell.value(), static_cast<int32_t>(ERROR_DISK_FULL));
    }
    ExpectSoundImages(r.c.bundle.ImagePaths(r.dir), true);
    const Bytes reopened = ContentOf(r.dir / "disk.hdd");
    if (fired) {
      EXPECT_TRUE(OldOrNew(reopened, r.before, r.after));
    } else {
      EXPECT_TRUE(reopened == r.after);
    }
    return fired;
  });
}

// A lone image whose read-write open is refused is read-only for good, also
// when its read-only open is refused too: a later open keeps to reading.
TEST(FaultInjection, LoneImageRefusedBothWaysStaysReadOnly) {
  TempDir dir;
  WriteFileBytes(dir / "lone.hds", Bytes(8 * kSector, 0));
  SetReadOnly(dir / "lone.hds", true);  // the read-write open is refused
  CLumoFile disk(dir.Wide("lone.hds").c_str(), nullptr, CLumoFile::Unopened{});
  FailNthCall(kFaultOpen, 3, ERROR_SHARING_VIOLATION);  // probe, read-write, read-only
  EXPECT_EQ(disk.Open(), 0);
  EXPECT_TRUE(FaultFired());
  ClearFaults();
  EXPECT_EQ(disk.m_readOnly, 1);

  SetReadOnly(dir / "lone.hds", false);
  ASSERT_EQ(disk.Open(), 1);
  int32_t cell = 0;
  {
    lumo_test::ErrorCellGuard registered(&cell);
    const Bytes data = Pattern(8, 0, 1);
    EXPECT_EQ(disk.Write(0, data.data(), 1), 0u);
  }
  EXPECT_EQ(cell, ERR_READ_ONLY);
  EXPECT_EQ(ReadFileBytes(dir / "lone.hds"), Bytes(8 * kSector, 0));
}

}  // namespace
}  // namespace lumo_test
