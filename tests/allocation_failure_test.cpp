// Allocation failure anywhere while a disk opens and reads through its
// snapshot chain unwinds to the caller without leaking: every allocation
// fails in turn, the 1st, the 2nd, ... until a run completes, and after each
// run the bytes held on the heap are what they were before it. The global
// allocator is replaced in this executable only.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "tests/fixture.h"

namespace {

std::atomic<long> g_failAt{0};     // 0: no plan; else the allocation to fail
std::atomic<long> g_seen{0};
std::atomic<long long> g_heldBytes{0};

}  // namespace

void* operator new(size_t size) {
  if (g_failAt.load() != 0 && ++g_seen == g_failAt.load()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_heldBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heldBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

// The platform layer allocates its handles without throwing; those count
// and may fail too, and are freed by the delete above.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace lumo_test {
namespace {

// A one-storage bundle whose top snapshot's image holds nothing, so that a
// read goes down to the base image, which holds block 0.
void WriteChainBundle(const fs::path& bundle) {
  fs::create_directory(bundle);
  const std::string base = lumo::kBaseSnapshotGuid;
  Descriptor d;
  d.diskSize = 4096;
  DescriptorStorage storage;
  storage.end = 4096;
  for (const std::string& guid : {base, std::string(kGuidA)}) {
    storage.images.push_back({guid, "Compressed", PieceName("disk1.hdd", 0, guid)});
  }
  d.storages.push_back(storage);
  d.shots = {{base, lumo::kNullGuid}, {kGuidA, base}};
  WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  WriteFileText(bundle / "disk1.hdd", "");
  ExpandingImage image;
  image.totalSectors = 4096;
  const Bytes top = image.Build();
  image.blocks = {{0, Pattern(7, 0, 2048)}};
  WriteFileBytes(bundle / PieceName("disk1.hdd", 0, base), image.Build());
  WriteFileBytes(bundle / PieceName("disk1.hdd", 0, kGuidA), top);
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
    const long long held = g_heldBytes.load();
    bool completed = false;
    g_seen = 0;
    g_failAt = n;
    try {
      CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
      completed = disk.Read(0, sector.data(), 1) == 1;
    } catch (const std::bad_alloc&) {
    }
    const bool fired = g_seen.load() >= n;
    g_failAt = 0;
    ASSERT_EQ(g_heldBytes.load(), held) << "allocation " << n << " failed";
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
