// Helpers of the benchmark scripts: they time nothing themselves, they only
// do the work that the scripts time.
//   lumo_bench random-reads PATH COUNT    COUNT reads of 4 KiB at random
//                                         places through the library
//   lumo_bench random-preads FILE COUNT   the same places with pread on a
//                                         file (the same .hds: the same
//                                         pages of the page cache)
//   lumo_bench stride-reads PATH COUNT STEP
//                                         COUNT reads of 4 KiB through the
//                                         library, each STEP bytes after the
//                                         last, from 0 again at the end (the
//                                         pattern of qemu-img bench -S)
//   lumo_bench make-grid DIR DEPTH STORAGES
//                                         a bundle DIR/grid.hdd of STORAGES
//                                         storages of 4 blocks, each with a
//                                         chain DEPTH deep whose every level
//                                         holds one block
//   lumo_bench scatter PATH COUNT STEP    COUNT blocks of 1 MiB written
//                                         through the library, one every STEP
//                                         sectors from sector 0
//   lumo_bench first-writes PATH COUNT    COUNT writes of 4 KiB, each at the
//                                         start of a new block (every other
//                                         block), then the durable close
//   lumo_bench make-many DIR STORAGES [files]
//                                         a bundle DIR/many.hdd of STORAGES
//                                         one-sector storages naming one
//                                         plain image (files: each its own)
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::fs::path;

constexpr uint32_t kSector = 512;
constexpr uint32_t kBlockSectors = 2048;
constexpr uint32_t kReadSectors = 8;

std::string ChainGuid(int level) {
  if (level == 0) return lumo::kBaseSnapshotGuid;
  char text[40];
  std::snprintf(text, sizeof text, "{00000000-0000-4000-8000-%012d}", level);
  return text;
}

// Level `level` of every storage holds block level % kGridBlocks, so that
// reads reach every depth of the chain.
constexpr uint32_t kGridBlocks = 4;

int MakeGrid(const path& dir, int depth, uint32_t storages) {
  const uint64_t storageSectors = kGridBlocks * kBlockSectors;
  const uint64_t sectors = storageSectors * storages;
  const path bundle = dir / "grid.hdd";
  lumo_test::fs::create_directories(bundle);
  lumo_test::Descriptor d;
  d.diskSize = sectors;
  d.cylinders = sectors / 16 / 32;
  std::string parent = lumo::kNullGuid;
  for (int level = 0; level < depth; ++level) {
    d.shots.push_back({ChainGuid(level), parent});
    parent = ChainGuid(level);
  }
  for (uint32_t s = 0; s < storages; ++s) {
    lumo_test::DescriptorStorage storage;
    storage.start = s * storageSectors;
    storage.end = storage.start + storageSectors;
    for (int level = 0; level < depth; ++level) {
      const std::string name = lumo_test::PieceName("grid.hdd", s, ChainGuid(level));
      storage.images.push_back({ChainGuid(level), "Compressed", name});
      lumo_test::ExpandingImage image;
      image.totalSectors = storageSectors;
      const uint32_t block = static_cast<uint32_t>(level) % kGridBlocks;
      image.blocks.push_back(
          {block, lumo_test::Pattern(level, storage.start + block * kBlockSectors, kBlockSectors)});
      lumo_test::WriteFileBytes(bundle / name, image.Build());
    }
    d.storages.push_back(storage);
  }
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  lumo_test::WriteFileText(bundle / "grid.hdd", "");
  std::printf("%s\n", (bundle / "grid.hdd").c_str());
  return 0;
}

int MakeMany(const path& dir, uint32_t storages, bool ownFiles) {
  const path bundle = dir / "many.hdd";
  lumo_test::fs::create_directories(bundle);
  lumo_test::Descriptor d;
  d.diskSize = storages;
  d.cylinders = 1;
  for (uint32_t s = 0; s < storages; ++s) {
    lumo_test::DescriptorStorage storage;
    storage.start = s;
    storage.end = s + 1;
    const std::string name = ownFiles ? "many." + std::to_string(s) + ".hds" : "many.hds";
    storage.images.push_back({lumo::kBaseSnapshotGuid, "Plain", name});
    d.storages.push_back(storage);
    if (ownFiles) lumo_test::WriteFileBytes(bundle / name, lumo_test::Pattern(1, s, 1));
  }
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  lumo_test::WriteFileText(bundle / "many.hdd", "");
  if (!ownFiles) lumo_test::WriteFileBytes(bundle / "many.hds", lumo_test::Pattern(1, 0, 1));
  std::printf("%s\n", (bundle / "many.hdd").c_str());
  return 0;
}

// The disk at `file` through the exports, as a host opens it; null, said on
// standard error, when it does not open.
LumoIOObject* OpenDisk(const std::string& file) {
  const lumo_test::WString wide = lumo_test::ToWide(path(file));
  LumoIOObject* disk =
      CreateLumoIOObject(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr);
  if (disk == nullptr) std::fprintf(stderr, "cannot open %s\n", file.c_str());
  return disk;
}

// The record is packed: its size field is copied out, not referenced.
uint64_t TotalSectors(LumoIOObject* disk) {
  IODiskInfo info;
  disk->slots->GetDiskInfo(disk, &info);
  uint64_t total = 0;
  std::memcpy(&total, reinterpret_cast<const uint8_t*>(&info) + offsetof(IODiskInfo, totalSectors),
              sizeof total);
  return total;
}

int RandomReads(const std::string& file, uint64_t count) {
  LumoIOObject* disk = OpenDisk(file);
  if (disk == nullptr) return 1;
  const uint64_t total = TotalSectors(disk);
  std::mt19937_64 random(1);
  std::vector<uint8_t> buffer(kReadSectors * kSector);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sector = random() % (total / kReadSectors) * kReadSectors;
    if (disk->slots->ReadSectors(disk, sector, kReadSectors, buffer.data()) != 1) {
      std::fprintf(stderr, "read failed at sector %llu\n", static_cast<unsigned long long>(sector));
      return 1;
    }
    sum += buffer[i % buffer.size()];
  }
  disk->slots->Destroy(disk, 1);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

int FirstWrites(const std::string& file, uint64_t count) {
  LumoIOObject* disk = OpenDisk(file);
  if (disk == nullptr) return 1;
  const Bytes data = lumo_test::Pattern(1, 0, kReadSectors);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sector = 2 * i * kBlockSectors;
    if (disk->slots->WriteSectors(disk, sector, kReadSectors, data.data()) != 1) {
      std::fprintf(stderr, "write failed at sector %llu\n",
                   static_cast<unsigned long long>(sector));
      return 1;
    }
  }
  disk->slots->Destroy(disk, 1);
  return 0;
}

int StrideReads(const std::string& file, uint64_t count, uint64_t step) {
  LumoIOObject* disk = OpenDisk(file);
  if (disk == nullptr) return 1;
  const uint64_t total = TotalSectors(disk);
  std::vector<uint8_t> buffer(kReadSectors * kSector);
  uint64_t sum = 0;
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + buffer.size() > total * kSector) at = 0;
    if (disk->slots->ReadSectors(disk, at / kSector, kReadSectors, buffer.data()) != 1) {
      std::fprintf(stderr, "read failed at byte %llu\n", static_cast<unsigned long long>(at));
      return 1;
    }
    sum += buffer[i % buffer.size()];
    at += step;
  }
  disk->slots->Destroy(disk, 1);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

int Scatter(const std::string& file, uint64_t count, uint64_t step) {
  LumoIOObject* disk = OpenDisk(file);
  if (disk == nullptr) return 1;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sector = i * step;
    const Bytes data = lumo_test::Pattern(static_cast<uint32_t>(i), sector, kBlockSectors);
    if (disk->slots->WriteSectors(disk, sector, kBlockSectors, data.data()) != 1) {
      std::fprintf(stderr, "write failed at sector %llu\n",
                   static_cast<unsigned long long>(sector));
      return 1;
    }
  }
  const bool closed = disk->slots->Close(disk) == 1;
  disk->slots->Destroy(disk, 1);
  return closed ? 0 : 1;
}

int RandomPreads(const std::string& file, uint64_t count) {
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  const uint64_t total = static_cast<uint64_t>(lseek(fd, 0, SEEK_END)) / kSector;
  std::mt19937_64 random(1);
  std::vector<uint8_t> buffer(kReadSectors * kSector);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sector = random() % (total / kReadSectors) * kReadSectors;
    if (pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(sector * kSector)) !=
        static_cast<ssize_t>(buffer.size())) {
      return 1;
    }
    sum += buffer[i % buffer.size()];
  }
  close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "scatter" && argc == 5) {
    return Scatter(argv[2], std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "stride-reads" && argc == 5) {
    return StrideReads(argv[2], std::strtoull(argv[3], nullptr, 10),
                       std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "random-reads" && argc == 4) {
    return RandomReads(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "random-preads" && argc == 4) {
    return RandomPreads(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "first-writes" && argc == 4) {
    return FirstWrites(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "make-grid" && argc == 5) {
    return MakeGrid(argv[2], std::atoi(argv[3]),
                    static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  if (command == "make-many" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "files"))) {
    return MakeMany(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argc == 5);
  }
  std::fprintf(stderr,
               "usage: lumo_bench random-reads PATH COUNT | stride-reads PATH COUNT STEP | "
               "scatter PATH COUNT STEP | "
               "random-preads FILE COUNT | make-grid DIR DEPTH STORAGES | "
               "make-many DIR STORAGES [files] | first-writes PATH COUNT\n");
  return 2;
}
