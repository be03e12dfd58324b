// Helpers of the benchmark script: makes a deep snapshot chain, and times
// nothing itself: it only does the work that the script times.
//   lumo_bench make-chain DIR DEPTH MIB   a bundle DIR/chain.hdd whose base
//                                         holds MIB MiB of random blocks and
//                                         whose DEPTH - 1 newer snapshots
//                                         hold nothing
//   lumo_bench random-reads PATH COUNT    COUNT reads of 4 KiB at random
//                                         places through the library
//   lumo_bench random-preads FILE COUNT   the same with pread on a raw file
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

int MakeChain(const path& dir, int depth, uint64_t mib) {
  const uint64_t sectors = mib * 2048;
  const path bundle = dir / "chain.hdd";
  lumo_test::fs::create_directories(bundle);
  lumo_test::Descriptor d;
  d.diskSize = sectors;
  d.cylinders = sectors / 16 / 32;
  lumo_test::DescriptorStorage storage;
  storage.end = sectors;
  std::string parent = lumo::kNullGuid;
  for (int level = 0; level < depth; ++level) {
    const std::string guid = ChainGuid(level);
    storage.images.push_back({guid, "Compressed", lumo_test::PieceName("chain.hdd", 0, guid)});
    d.shots.push_back({guid, parent});
    parent = guid;
  }
  d.storages.push_back(storage);
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", d.Xml());
  lumo_test::WriteFileText(bundle / "chain.hdd", "");

  lumo_test::ExpandingImage image;
  image.totalSectors = sectors;
  const Bytes empty = image.Build();
  for (uint32_t block = 0; block * kBlockSectors < sectors; ++block) {
    image.blocks.push_back({block, lumo_test::Pattern(block, block * kBlockSectors, kBlockSectors)});
  }
  lumo_test::WriteFileBytes(bundle / lumo_test::PieceName("chain.hdd", 0, ChainGuid(0)),
                            image.Build());
  for (int level = 1; level < depth; ++level) {
    lumo_test::WriteFileBytes(bundle / lumo_test::PieceName("chain.hdd", 0, ChainGuid(level)),
                              empty);
  }
  std::printf("%s\n", (bundle / "chain.hdd").c_str());
  return 0;
}

int RandomReads(const std::string& file, uint64_t count) {
  const lumo_test::WString wide = lumo_test::ToWide(path(file));
  LumoIOObject* disk = CreateLumoIOObject(reinterpret_cast<const LumoPathChar*>(wide.c_str()),
                                          nullptr);
  if (disk == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  IODiskInfo info;
  disk->slots->GetDiskInfo(disk, &info);
  uint64_t total = 0;
  std::memcpy(&total, reinterpret_cast<const uint8_t*>(&info) + offsetof(IODiskInfo, totalSectors),
              sizeof total);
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
  if (command == "make-chain" && argc == 5) {
    return MakeChain(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  }
  if (command == "random-reads" && argc == 4) {
    return RandomReads(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (command == "random-preads" && argc == 4) {
    return RandomPreads(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: lumo_bench make-chain DIR DEPTH MIB | random-reads PATH COUNT | "
                       "random-preads FILE COUNT\n");
  return 2;
}
