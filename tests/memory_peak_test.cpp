// Small descriptors must not cost large amounts of memory: many storages
// naming one image, and deep snapshot chains naming one file, open and read
// with a bounded heap. The global allocator is replaced in this executable
// only (counting_allocator.cpp), to follow the bytes held and their peak.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "tests/counting_allocator.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

constexpr long long kBoundBytes = 64ll << 20;
constexpr uint32_t kChainSnapshots = 1024;  // the base and 1023 descendants
constexpr char kImageName[] = "disk1.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds";

std::string ShotGuid(uint32_t n) {
  if (n == 0) return lumo::kBaseSnapshotGuid;
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-000000000000}", n);
  return text;
}

// Each image of a chain is held open while the chain is, so the file
// descriptor limit must cover the deepest reads.
bool EnoughFileDescriptors(rlim_t needed) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// `chains` storages of one block each, every one holding an image of each of
// kChainSnapshots snapshots, all naming one empty expanding image: a read of
// the newest snapshot falls through every ancestor to the base.
Descriptor ChainDescriptor(uint32_t chains) {
  Descriptor d;
  d.diskSize = 2048ull * chains;
  for (uint32_t s = 0; s < chains; ++s) {
    DescriptorStorage storage;
    storage.start = 2048ull * s;
    storage.end = storage.start + 2048;
    for (uint32_t n = 0; n < kChainSnapshots; ++n) {
      storage.images.push_back({ShotGuid(n), "Compressed", kImageName});
    }
    d.storages.push_back(storage);
  }
  for (uint32_t n = 0; n < kChainSnapshots; ++n) {
    d.shots.push_back({ShotGuid(n), n == 0 ? lumo::kNullGuid : ShotGuid(n - 1)});
  }
  return d;
}

// 40000 storages of one sector, each naming the same plain image.
Descriptor ManyStoragesDescriptor() {
  Descriptor d;
  constexpr uint32_t kStorages = 40000;
  d.diskSize = kStorages;
  for (uint32_t s = 0; s < kStorages; ++s) {
    DescriptorStorage storage;
    storage.start = s;
    storage.end = s + 1;
    storage.images.push_back({lumo::kBaseSnapshotGuid, "Plain", kImageName});
    d.storages.push_back(storage);
  }
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  return d;
}

// Bytes the heap held at its highest while the bundle opened and `sectors`
// (one a storage) were read, above what it held before.
long long PeakWhileReading(const fs::path& bundle, const std::vector<uint64_t>& sectors,
                           bool* allRead) {
  const WString inner = ToWide(bundle / "disk1.hdd");
  const long long before = HeldBytes();
  ResetPeak();
  *allRead = true;
  {
    CLumoFile disk(inner.c_str(), nullptr, 0, 0, 0, nullptr);
    Bytes sector(512);
    for (uint64_t s : sectors) *allRead = *allRead && disk.Read(s, sector.data(), 1) == 1;
  }
  return PeakBytes() - before;
}

TEST(MemoryPeak, SmallDescriptorsStayWithinTheBound) {
  struct Case {
    const char* what;
    Descriptor descriptor;
    Bytes image;
    std::vector<uint64_t> sectors;
  };
  ExpandingImage empty;
  empty.totalSectors = 2048;
  std::vector<Case> cases;
  cases.push_back({"40000 one-sector storages", ManyStoragesDescriptor(), Bytes(512), {0, 39999}});
  cases.push_back({"a chain 1023 deep", ChainDescriptor(1), empty.Build(), {0}});
  cases.push_back(
      {"four chains 1023 deep", ChainDescriptor(4), empty.Build(), {0, 2048, 4096, 6144}});
  if (!EnoughFileDescriptors(4 * kChainSnapshots + 64)) {
    GTEST_SKIP() << "the file descriptor limit is below what four open chains hold";
  }

  for (const Case& c : cases) {
    TempDir dir;
    const fs::path bundle = dir / "disk1.hdd";
    fs::create_directory(bundle);
    const std::string xml = c.descriptor.Xml();
    WriteFileText(bundle / "DiskDescriptor.xml", xml);
    WriteFileText(bundle / "disk1.hdd", "");
    WriteFileBytes(bundle / kImageName, c.image);
    // Read-only, every image of a chain can hold the one file open beside the others.
    SetReadOnly(bundle / kImageName, true);
    bool allRead = false;
    const long long peak = PeakWhileReading(bundle, c.sectors, &allRead);
    EXPECT_TRUE(allRead) << c.what;
    const std::string figures = std::string(c.what) + ": " + std::to_string(peak >> 20) +
                                " MiB at the peak, " + std::to_string(xml.size() >> 10) +
                                " KiB of descriptor";
    std::printf("%s\n", figures.c_str());
    EXPECT_LT(peak, kBoundBytes) << figures;
  }
}

}  // namespace
}  // namespace lumo_test
