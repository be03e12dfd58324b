// Disks opened through their descriptor, with data read and written through
// the whole disk object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error_cell.h"
#include "common/guid.h"
#include "disk/lumo_file.h"
#include "tests/fixture.h"

namespace {

namespace fs = lumo_test::fs;
using lumo_test::Bytes;
using lumo_test::Descriptor;
using lumo_test::ExpandingImage;
using lumo_test::kGuidA;
using lumo_test::kGuidB;
using lumo_test::Pattern;
using lumo_test::PieceName;
using lumo_test::ReadFileBytes;
using lumo_test::TempDir;
using lumo_test::ToWide;
using lumo_test::WString;

const char* const kBase = lumo::kBaseSnapshotGuid;

constexpr uint32_t kBlock = 8;                    // sectors per block
constexpr uint32_t kStorageSectors = 3 * kBlock;  // three blocks per storage
constexpr int kStorages = 2;

const char kInner[] = "disk1.hdd";

// Storages of kStorageSectors in blocks of kBlock, each holding an image of
// every snapshot of `guids`, chained in that order.
lumo_test::BundleShape Chain(const std::vector<std::string>& guids) {
  lumo_test::BundleShape shape;
  shape.shots = guids;
  shape.storages = kStorages;
  shape.storageSectors = kStorageSectors;
  shape.blockSectors = kBlock;
  return shape;
}

// An expanding image of one storage holding `blocks`, each filled with the
// pattern of `seed` at its disk sectors.
Bytes ImageOf(int storage, const std::vector<uint32_t>& blocks, uint32_t seed) {
  ExpandingImage image;
  image.totalSectors = kStorageSectors;
  image.sectorsPerBlock = kBlock;
  for (uint32_t b : blocks) {
    image.blocks.push_back({b, Pattern(seed, storage * kStorageSectors + b * kBlock, kBlock)});
  }
  return image.Build();
}

// What the disk should read: block b of every storage with the pattern of
// `seeds[b]`, or zeros for seed 0.
Bytes Expected(const std::vector<uint32_t>& seeds) {
  Bytes out;
  for (int s = 0; s < kStorages; ++s) {
    for (uint32_t b = 0; b < 3; ++b) {
      const uint64_t first = s * kStorageSectors + b * kBlock;
      Bytes part = seeds[b] == 0 ? Bytes(kBlock * 512, 0) : Pattern(seeds[b], first, kBlock);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

Bytes ReadAll(CLumoFile& disk, uint32_t* moved) {
  Bytes out(kStorages * kStorageSectors * 512);
  *moved = disk.Read(0, out.data(), kStorages * kStorageSectors);
  return out;
}

class DescriptorDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "disk1.hdd";
    fs::create_directory(bundle_);
    lumo_test::WriteFileText(bundle_ / "disk1.hdd", "");
    lumo::SetErrorCell(&cell_);
  }
  void TearDown() override { lumo::SetErrorCell(nullptr); }

  // base -> S1 (kGuidA) -> S2 (kGuidB) over two storages. The base holds all
  // three blocks of each storage, S1 blocks 1 and 2, S2 block 2.
  Descriptor WriteChain() {
    const uint32_t seeds[] = {1, 2, 3};
    const lumo_test::Bundle bundle =
        Chain({kBase, kGuidA, kGuidB}).Build([&](uint32_t s, size_t k) {
          std::vector<uint32_t> blocks;
          for (uint32_t b = static_cast<uint32_t>(k); b < 3; ++b) blocks.push_back(b);
          return ImageOf(static_cast<int>(s), blocks, seeds[k]);
        });
    bundle.Write(bundle_);
    return bundle.descriptor;
  }
  std::unique_ptr<CLumoFile> Open(const fs::path& path) {
    return std::make_unique<CLumoFile>(ToWide(path).c_str(), nullptr, 0, 0, 0, nullptr);
  }

  TempDir dir_;
  fs::path bundle_;
  int32_t cell_ = 0;
};

TEST_F(DescriptorDisk, ReadsFallThroughTheChosenSnapshotsParents) {
  WriteChain();
  struct Case {
    fs::path path;
    std::vector<uint32_t> seeds;  // per block of a storage
  } cases[] = {
      {bundle_ / "disk1.hdd", {1, 2, 3}},                   // newest: S2 over S1 over base
      {bundle_ / PieceName(kInner, 0, kGuidA), {1, 2, 2}},  // S1, although S2 is newer
      {bundle_ / PieceName(kInner, 1, kBase), {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.u8string());
    auto disk = Open(c.path);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    uint32_t moved = 0;
    EXPECT_EQ(ReadAll(*disk, &moved), Expected(c.seeds));
    EXPECT_EQ(moved, kStorages * kStorageSectors);
  }
  EXPECT_EQ(cell_, 0);
}

TEST_F(DescriptorDisk, WritesGoToTheChosenSnapshotOnly) {
  WriteChain();
  const Bytes base0 = ReadFileBytes(bundle_ / PieceName(kInner, 1, kBase));
  const Bytes s1 = ReadFileBytes(bundle_ / PieceName(kInner, 1, kGuidA));
  const Bytes data = Pattern(9, 0, kBlock);
  {
    auto disk = Open(bundle_ / "disk1.hdd");
    ASSERT_EQ(disk->Write(kStorageSectors, data.data(), kBlock), kBlock);
  }
  auto disk = Open(bundle_ / "disk1.hdd");
  Bytes back(data.size());
  EXPECT_EQ(disk->Read(kStorageSectors, back.data(), kBlock), kBlock);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ReadFileBytes(bundle_ / PieceName(kInner, 1, kBase)), base0);
  EXPECT_EQ(ReadFileBytes(bundle_ / PieceName(kInner, 1, kGuidA)), s1);
}

TEST_F(DescriptorDisk, ImagesOutsideTheBundleAreNeverReadOrWritten) {
  // A valid image holding data, so that reaching it would show.
  const fs::path victim = dir_ / "victim.hds";
  const std::string outside[] = {"../victim.hds", victim.u8string()};
  const Bytes data = Pattern(5, 0, kBlock);
  for (const std::string& file : outside) {
    SCOPED_TRACE(file);
    lumo_test::WriteFileBytes(victim, ImageOf(0, {0, 1, 2}, 7));
    const Bytes before = ReadFileBytes(victim);
    struct Role {
      const char* what;
      std::vector<const char*> guids;  // snapshots of storage 0; the last is opened
    } roles[] = {{"opened image", {kBase}}, {"parent image", {kBase, kGuidA}}};
    for (const Role& role : roles) {
      SCOPED_TRACE(role.what);
      lumo_test::Bundle bundle =
          Chain({role.guids.begin(), role.guids.end()}).Build([](uint32_t s, size_t) {
            return ImageOf(static_cast<int>(s), {}, 1);
          });
      bundle.descriptor.storages[0].images[0].file = file;
      bundle.Write(bundle_);
      {
        auto disk = Open(bundle_ / "disk1.hdd");
        ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
        Bytes buffer(kBlock * 512);
        EXPECT_EQ(disk->Read(0, buffer.data(), kBlock), 0u);
        EXPECT_EQ(disk->Write(0, data.data(), kBlock), 0u);
        // The storage inside the bundle still works.
        EXPECT_EQ(disk->Write(kStorageSectors, data.data(), kBlock), kBlock);
        EXPECT_EQ(disk->Read(kStorageSectors, buffer.data(), kBlock), kBlock);
        EXPECT_EQ(buffer, data);
      }
      EXPECT_EQ(ReadFileBytes(victim), before);
    }
  }
}

TEST_F(DescriptorDisk, ReadOnlyDescriptorRefusesWrites) {
  if (!lumo_test::ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files are writable here";
  WriteChain();
  const Bytes s2 = ReadFileBytes(bundle_ / PieceName(kInner, 0, kGuidB));
  lumo_test::SetReadOnly(bundle_ / "DiskDescriptor.xml", true);
  auto disk = Open(bundle_ / "disk1.hdd");
  ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
  const Bytes data = Pattern(9, 0, kBlock);
  EXPECT_EQ(disk->Write(0, data.data(), kBlock), 0u);
  EXPECT_EQ(cell_, ERR_READ_ONLY);
  uint32_t moved = 0;
  EXPECT_EQ(ReadAll(*disk, &moved), Expected({1, 2, 3}));
  disk.reset();
  EXPECT_EQ(ReadFileBytes(bundle_ / PieceName(kInner, 0, kGuidB)), s2);
}

// A descriptor that cannot be read gives way to the image series; one that
// another program holds does not: its disk is in use, and the series alone
// would open its pieces without their chain.
TEST_F(DescriptorDisk, InvalidDescriptorFallsThroughToTheImageSeriesOneInUseDoesNot) {
  const Bytes raw = Pattern(4, 0, 16);
  lumo_test::WriteFileBytes(bundle_ / PieceName(kInner, 0, kBase), raw);
  const fs::path descriptor = bundle_ / "DiskDescriptor.xml";
  struct Case {
    const char* what;
    const char* xml;  // null: no descriptor
    bool held;
    bool opens;
    int32_t cell;
  } cases[] = {
      {"no descriptor", nullptr, false, true, 0},
      {"unparsable", "<Parallels_disk_image>", false, true, ERR_OPEN_FAILED},
      {"declaration only", "<?xml version=\"1.0\"?>", false, true, ERR_OPEN_FAILED},
      {"held by another opener", "<a/>", true, false, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cell_ = 0;
    fs::remove(descriptor);
    if (c.xml != nullptr) lumo_test::WriteFileText(descriptor, c.xml);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.held) {
      held = CreateFileW(ToWide(descriptor).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    auto disk = Open(bundle_ / "disk1.hdd");
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    // The descriptor's failure stays on record although the disk opened.
    EXPECT_EQ(cell_, c.cell);
    ASSERT_EQ(disk->m_hFile != INVALID_HANDLE_VALUE, c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(disk->m_totalSectors, 16u);
    Bytes back(raw.size());
    EXPECT_EQ(disk->Read(0, back.data(), 16), 16u);
    EXPECT_EQ(back, raw);
  }
}

}  // namespace
