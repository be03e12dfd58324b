/*
 * Builds a small two-storage bundle on disk and runs the snapshot operations on it, while a map
 * from GUID to whole-disk bytes records what each snapshot must read. Snapshot, Delete and Write
 * go through the library first and update the map afterwards. Differences then reads each snapshot
 * of the chain back through CLumoFile and compares it with the map. The chain is read from the
 * descriptor anew each time, so it shows what the operations left on disk.
 */
#include "manage/snapshot_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "manage/bundle_descriptor.h"
#include "manage/snapshot_create.h"
#include "manage/snapshot_delete.h"

namespace lumo_test {

namespace {

// A failed open is recorded as a test failure but does not stop the test; the caller gets the
// object either way.
std::unique_ptr<lumo::BundleDescriptor> ReadDescriptor(const fs::path& inner) {
  auto bundle = std::make_unique<lumo::BundleDescriptor>();
  std::string problem;
  EXPECT_TRUE(bundle->Open(ToWide(inner).c_str(), lumo::BundleDescriptor::Access::kRead, &problem))
      << problem;
  return bundle;
}

}  // namespace

MirroredBundle::MirroredBundle(const fs::path& parent) : bundle_(parent / "disk1.hdd") {
  fs::create_directories(bundle_);
  WriteFileBytes(Inner(), {});
  Descriptor d;
  d.diskSize = kDiskSectors;
  d.cylinders = kDiskSectors / 16 / 32;
  for (uint32_t i = 0; i < 2; ++i) {
    DescriptorStorage s;
    // The ranges are 0 to 8192 and 8192 to 16384: `end` is the first sector after the storage, so
    // the two meet without a gap.
    s.start = kStorageSectors * i;
    s.end = s.start + kStorageSectors;
    s.images.push_back({lumo::kBaseSnapshotGuid, i == 0 ? "Compressed" : "Plain",
                        PieceName("disk1.hdd", i, lumo::kBaseSnapshotGuid)});
    d.storages.push_back(s);
  }
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  WriteFileText(bundle_ / "DiskDescriptor.xml", d.Xml());

  ExpandingImage base;
  base.totalSectors = kStorageSectors;
  // Block 2 starts at sector 2 * 2048 = 4096. Blocks 1 and 3 are not in the image and must read as
  // zeros.
  base.blocks = {{2, Pattern(11, 4096, 2048)}, {0, Pattern(10, 0, 2048)}};
  WriteFileBytes(bundle_ / PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid), base.Build());
  const Bytes plain = Pattern(12, kStorageSectors, kStorageSectors);
  WriteFileBytes(bundle_ / PieceName("disk1.hdd", 1, lumo::kBaseSnapshotGuid), plain);

  // Starts as zeros, which covers the blocks the base lacks. The copies below must match the list
  // above: entry 1 is block 0 and goes to the start, entry 0 is block 2 and goes to sector 4096,
  // and the plain storage follows from sector 8192.
  Bytes all(kDiskSectors * 512, 0);
  std::copy(base.blocks[1].second.begin(), base.blocks[1].second.end(), all.begin());
  std::copy(base.blocks[0].second.begin(), base.blocks[0].second.end(), all.begin() + 4096 * 512);
  std::copy(plain.begin(), plain.end(), all.begin() + kStorageSectors * 512);
  mirror[lumo::kBaseSnapshotGuid] = all;
}

MirroredBundle MirroredBundle::CopyTo(const fs::path& parent) const {
  MirroredBundle copy;
  copy.bundle_ = parent / bundle_.filename();
  // Callers may copy to the same place again and again, so what an earlier run left there has to
  // go first.
  fs::remove_all(copy.bundle_);
  fs::create_directories(parent);
  fs::copy(bundle_, copy.bundle_, fs::copy_options::recursive);
  copy.mirror = mirror;
  return copy;
}

std::vector<std::string> MirroredBundle::Chain() const {
  auto bundle = ReadDescriptor(Inner());
  std::vector<std::string> chain;
  for (int32_t i = 0; i < bundle->ChainLength(); ++i) chain.push_back(bundle->ChainGuid(i));
  return chain;
}

std::vector<fs::path> MirroredBundle::Images() const {
  auto bundle = ReadDescriptor(Inner());
  std::vector<fs::path> images;
  tag_ParallelsDiskImageInfo info;
  for (int32_t s = 0; s < bundle->StorageCount(); ++s) {
    const tag_ParallelsDiskStorageData storage = bundle->Storage(s);
    for (int32_t i = 0; i < storage.images->GetCount(); ++i) {
      storage.images->GetAt(i, &info);
      images.push_back(bundle_ / info.fileName);
    }
  }
  return images;
}

std::string MirroredBundle::Snapshot() {
  // Taken before the new snapshot exists; afterwards the end of the chain would be the new one.
  // The new snapshot holds nothing yet, so it must read as this one does.
  const std::string top = Chain().back();
  std::string guid;
  std::string problem;
  EXPECT_TRUE(lumo::CreateSnapshot(ToWide(Inner()).c_str(), &guid, &problem)) << problem;
  mirror[guid] = mirror[top];
  return guid;
}

void MirroredBundle::Delete(const std::string& guid) {
  std::string problem;
  EXPECT_TRUE(lumo::DeleteSnapshot(ToWide(Inner()).c_str(), guid, &problem)) << problem;
  // Only this entry goes. The others keep their bytes, so data that a later snapshot read through
  // the deleted one must still be found.
  mirror.erase(guid);
}

void MirroredBundle::Write(uint64_t sector, uint64_t count, uint32_t seed) {
  const Bytes data = seed == 0 ? Bytes(count * 512, 0) : Pattern(seed, sector, count);
  {
    // The disk is closed at the end of this block, before the descriptor is read again. A short
    // write leaves the function here, with the mirror unchanged.
    CLumoFile disk(ToWide(Inner()).c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_EQ(disk.Write(sector, data.data(), static_cast<uint32_t>(count)), count);
  }
  Bytes& top = mirror[Chain().back()];
  std::copy(data.begin(), data.end(), top.begin() + static_cast<ptrdiff_t>(sector * 512));
}

// Empty bytes mean that the snapshot has no image in storage 0 or that the read came up short;
// Differences tells this by the size.
Bytes MirroredBundle::ReadSnapshot(const std::string& guid) const {
  auto bundle = ReadDescriptor(Inner());
  tag_ParallelsDiskImageInfo info;
  if (!bundle->ImageOf(0, guid, &info)) return {};
  // An image file's path opens the disk at that image's snapshot.
  CLumoFile disk(ToWide(bundle_ / info.fileName).c_str(), nullptr, 0, 0, 0, nullptr);
  Bytes data(kDiskSectors * 512);
  if (disk.Read(0, data.data(), kDiskSectors) != kDiskSectors) return {};
  return data;
}

std::string MirroredBundle::Differences(bool wholeMirror) const {
  const std::vector<std::string> chain = Chain();
  if (wholeMirror && chain.size() != mirror.size()) {
    return "the chain holds " + std::to_string(chain.size()) + " snapshots, the mirror " +
           std::to_string(mirror.size());
  }
  for (const std::string& guid : chain) {
    const auto expected = mirror.find(guid);
    if (expected == mirror.end()) return guid + " is not in the mirror";
    const Bytes read = ReadSnapshot(guid);
    if (read.size() != expected->second.size()) return guid + " cannot be read";
    // The sizes are equal by now, so both buffers can be compared in steps of 512 bytes; a
    // mismatch at byte 1024 is reported as sector 2.
    for (size_t i = 0; i < read.size(); i += 512) {
      if (std::memcmp(read.data() + i, expected->second.data() + i, 512) != 0) {
        return guid + " differs at sector " + std::to_string(i / 512);
      }
    }
  }
  return std::string();
}

}  // namespace lumo_test
