// Allocation failure anywhere while a disk opens and reads through its
// snapshot chain unwinds to the caller without leaking: every allocation
// fails in turn, the 1st, the 2nd, ... until a run completes, and after each
// run the bytes held on the heap are what they were before it. The global
// allocator is replaced in this executable only (counting_allocator.cpp).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "tests/counting_allocator.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

// A one-storage bundle whose top snapshot's image holds nothing, so that a
// read goes down to the base image, which holds block 0.
void WriteChainBundle(const fs::path& bundle) {
  BundleShape shape;
  shape.shots = {lumo::kBaseSnapshotGuid, kGuidA};
  shape.storageSectors = 4096;
  const Bundle chain = shape.Build([](uint32_t, size_t shot) {
    ExpandingImage image;
    image.totalSectors = 4096;
    if (shot == 0) image.blocks = {{0, Pattern(7, 0, 2048)}};
    return image.Build();
  });
  chain.Write(bundle);
}

TEST(AllocationFailure, OpeningAndReadingThroughAChainNeverLeaks) {
  TempDir dir;
  WriteChainBundle(dir / "disk1.hdd");
  const WString inner = ToWide(dir / "disk1.hdd" / "disk1.hdd");
  const Bytes expected = Pattern(7, 0, 1);
  Bytes sector(512);
  {
    // Once without faults first: what the platform layer sets up for good
    // on first use is not held by any disk.
    CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_EQ(disk.Read(0, sector.data(), 1), 1u);
  }

  int faulted = 0;
  for (long n = 1; n < 10000; ++n) {
    const long long held = HeldBytes();
    bool completed = false;
    FailAllocation(n);
    try {
      CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
      completed = disk.Read(0, sector.data(), 1) == 1;
    } catch (const std::bad_alloc&) {
    }
    const bool fired = AllocationsSeen() >= n;
    FailAllocation(0);
    ASSERT_EQ(HeldBytes(), held) << "allocation " << n << " failed";
    if (!fired) {
      EXPECT_TRUE(completed);
      EXPECT_EQ(sector, expected);
      break;
    }
    ++faulted;
  }
  // The parent's path and object are among the allocations that failed.
  EXPECT_GT(faulted, 10);
}

}  // namespace
}  // namespace lumo_test
