// One disk handle shared by threads: writers that allocate blocks and write
// into allocated ones, readers, a mapper and a flusher, all at once; then what the
// disk holds, reopened, against a mirror of every write. Built on its own so
// that the ThreadSanitizer build can run it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "manage/disk.h"
#include "manage/manage_test_support.h"
#include "tests/fixture.h"
#include "tests/host_disk.h"

namespace {

using lumo::Disk;
using lumo_test::Bytes;
namespace fs = lumo_test::fs;

constexpr uint32_t kSector = 512;
constexpr int kWriters = 3;
// The disk is cut into stripes dealt out in turn to the writers and to no
// one: each writer owns what it writes, and the unowned stripes never change.
constexpr uint64_t kStripe = 48;  // off the block grid: writes straddle blocks
constexpr int kStripeOwners = kWriters + 1;
constexpr int kRounds = 250;

bool Unowned(uint64_t stripe) { return stripe % kStripeOwners == kWriters; }

struct Case {
  const char* name;
  // Makes the disk in the folder; returns the path to open and its images.
  std::function<fs::path(const fs::path&, std::vector<fs::path>*)> make;
};

fs::path FreshDisk(const fs::path& dir, std::vector<fs::path>* images) {
  // Small blocks: many allocations race the writes into allocated ones.
  lumo_test::BundleShape shape;
  shape.storages = 2;
  shape.storageSectors = 8192;
  shape.blockSectors = 64;
  const lumo_test::Bundle bundle = shape.Build();
  const fs::path inner = bundle.Write(dir / "fresh.hdd");
  *images = bundle.ImagePaths(dir / "fresh.hdd");
  return inner;
}

fs::path ChainDisk(const fs::path& dir, std::vector<fs::path>* images) {
  const lumo_test::SplitChainBundle bundle(dir);
  // The expanding ones: storage 1's base is plain.
  *images = {bundle.Image(0, false), bundle.Image(0, true), bundle.Image(1, true)};
  return bundle.Inner();
}

Bytes ReadAll(Disk& disk) {
  Bytes all(disk.TotalSectors() * kSector);
  const uint32_t piece = 1024;
  for (uint64_t at = 0; at < disk.TotalSectors(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, disk.TotalSectors() - at));
    const lumo::Status read = disk.Read(at, n, all.data() + at * kSector);
    EXPECT_TRUE(read.ok()) << read.message();
  }
  return all;
}

// Writes random runs into the writer's own stripes, reading each back at
// once, and keeps `mirror` (whose stripes it alone touches) up to date.
void Writer(Disk* disk, int index, Bytes* mirror) {
  std::mt19937_64 random(1000 + index);
  const uint64_t stripes = disk->TotalSectors() / kStripe;
  Bytes data;
  Bytes back;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t stripe = random() % stripes;
    stripe = stripe - stripe % kStripeOwners + static_cast<uint64_t>(index);
    if (stripe >= stripes) stripe -= kStripeOwners;
    const uint64_t first = stripe * kStripe + random() % kStripe;
    const uint32_t count = static_cast<uint32_t>(1 + random() % ((stripe + 1) * kStripe - first));
    data.resize(static_cast<size_t>(count) * kSector);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    const lumo::Status wrote = disk->Write(first, count, data.data());
    ASSERT_TRUE(wrote.ok()) << wrote.message();
    std::memcpy(mirror->data() + first * kSector, data.data(), data.size());
    back.assign(data.size(), 0);
    const lumo::Status read = disk->Read(first, count, back.data());
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(back, data) << "writer " << index << " round " << round << " sector " << first;
  }
}

// Reads runs of the unowned stripes, which must keep what they held.
void Reader(Disk* disk, int index, const Bytes& before, const std::atomic<bool>* done) {
  std::mt19937_64 random(2000 + index);
  const uint64_t stripes = disk->TotalSectors() / kStripe;
  Bytes got(kStripe * kSector);
  while (!done->load()) {
    uint64_t stripe = random() % stripes;
    stripe = stripe - stripe % kStripeOwners + kWriters;
    if (stripe >= stripes) stripe -= kStripeOwners;
    ASSERT_TRUE(Unowned(stripe));
    const lumo::Status read = disk->Read(stripe * kStripe, kStripe, got.data());
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(0, std::memcmp(got.data(), before.data() + stripe * kStripe * kSector, got.size()))
        << "stripe " << stripe << " changed under reader " << index;
  }
}

// Maps random windows: the ranges cover each window in order, and a range
// called unallocated read as zeros before the writers began (they only add
// blocks).
void Mapper(Disk* disk, int index, const Bytes& before, const std::atomic<bool>* done,
            std::atomic<int>* maps) {
  std::mt19937_64 random(3000 + index);
  std::vector<lumo::MappedRange> ranges;
  for (; !done->load(); ++*maps) {
    const uint64_t first = random() % disk->TotalSectors();
    const uint64_t count = 1 + random() % (disk->TotalSectors() - first);
    const lumo::Status mapped = disk->Map(first, count, &ranges);
    ASSERT_TRUE(mapped.ok()) << mapped.message();
    uint64_t next = first;
    for (const lumo::MappedRange& range : ranges) {
      ASSERT_EQ(range.start, next);
      next += range.count;
      if (range.allocated) continue;
      const uint8_t* at = before.data() + range.start * kSector;
      for (uint64_t i = 0; i < range.count * kSector; ++i) {
        ASSERT_EQ(at[i], 0) << "sector " << range.start + i / kSector << " mapped as a hole";
      }
    }
    ASSERT_EQ(next, first + count);
  }
}

TEST(DiskThreads, WritersReadersMapsAndFlushesAtOnceLeaveWhatAMirrorHolds) {
  const Case cases[] = {
      {"fresh expanding disk, blocks of 64 sectors", FreshDisk},
      {"snapshot chain over two storages, one base plain", ChainDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lumo_test::TempDir dir;
    std::vector<fs::path> images;
    const auto path = lumo_test::ToWide(c.make(dir.path(), &images));
    std::unique_ptr<Disk> disk;
    ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kWrite, &disk).ok());
    ASSERT_TRUE(disk->OpenImages().ok());
    const Bytes before = ReadAll(*disk);
    Bytes mirror = before;

    std::atomic<bool> done(false);
    std::atomic<int> flushes(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(Reader, disk.get(), i, std::cref(before), &done);
    }
    std::atomic<int> maps(0);
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(Mapper, disk.get(), i, std::cref(before), &done, &maps);
    }
    threads.emplace_back([&] {
      while (!done.load()) {
        const lumo::Status flushed = flushes % 2 == 0 ? disk->Flush() : disk->FlushRange(0, 4096);
        ASSERT_TRUE(flushed.ok()) << flushed.message();
        ++flushes;
      }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) writers.emplace_back(Writer, disk.get(), i, &mirror);
    for (std::thread& writer : writers) writer.join();
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(flushes.load(), 0);
    EXPECT_GT(maps.load(), 0);

    EXPECT_EQ(ReadAll(*disk), mirror);
    ASSERT_TRUE(disk->Close().ok());
    disk.reset();
    for (const fs::path& image : images) {
      EXPECT_EQ(lumo_test::TableProblems(image), "") << image;
      std::string report;
      EXPECT_EQ(lumo_test::QemuImgCheck(image, &report), 0) << image << "\n" << report;
    }
    ASSERT_TRUE(Disk::Open(path.c_str(), Disk::Access::kRead, &disk).ok());
    EXPECT_EQ(ReadAll(*disk), mirror);
  }
}

}  // namespace
