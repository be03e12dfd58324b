// Disks made by CreateLumoFile, as a host sees them: the descriptor written,
// then opened with CreateLumoIOObject, written, reopened and read back.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cctype>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::TempDir;
using lumo_test::WString;
namespace fs = std::filesystem;

const char* const kBase = lumo::kBaseSnapshotGuid;
// Sixteen different bytes, so any swap in the printed order shows.
const uint8_t kUid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

const LumoIOObjectSlots& S(LumoIOObject* o) { return *o->slots; }

// The record is packed: read by offset.
uint64_t LeAt(const IODiskInfo& info, size_t at, int bytes) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&info) + at;
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}
// The name field is 256 two-byte units at offset 195, ended early by a zero unit. Just the low
// byte of each unit is kept, which is enough for the ASCII names used here.
std::string NameOf(const IODiskInfo& info) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&info) + 195;
  std::string s;
  for (size_t i = 0; i < 256 && (b[2 * i] | b[2 * i + 1]) != 0; ++i)
    s.push_back(static_cast<char>(b[2 * i]));
  return s;
}

// The descriptor's parameters and storages, as text.
struct WrittenDescriptor {
  bool found = false;
  std::string diskSize, uid, name;
  std::vector<std::vector<std::string>> storages;  // Start, End, Blocksize, GUID, Type, File
};
// `found` turns true when the file exists, parses and has both sections; on any earlier return the
// other fields are still empty.
WrittenDescriptor ReadDescriptor(const fs::path& dir) {
  WrittenDescriptor d;
  tinyxml2::XMLDocument doc;
  if (!fs::exists(dir / "DiskDescriptor.xml")) return d;
  const std::string text = [&] {
    Bytes b = lumo_test::ReadFileBytes(dir / "DiskDescriptor.xml");
    return std::string(b.begin(), b.end());
  }();
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return d;
  const auto* root = doc.FirstChildElement("Parallels_disk_image");
  const auto* params = root ? root->FirstChildElement("Disk_Parameters") : nullptr;
  const auto* storageData = root ? root->FirstChildElement("StorageData") : nullptr;
  if (params == nullptr || storageData == nullptr) return d;
  d.found = true;
  // A missing element and an empty one both give "", so a gap fails the caller's comparison
  // instead of crashing the test.
  auto TextOf = [](const tinyxml2::XMLElement* e, const char* name) {
    const auto* c = e->FirstChildElement(name);
    return std::string(c && c->GetText() ? c->GetText() : "");
  };
  d.diskSize = TextOf(params, "Disk_size");
  d.uid = TextOf(params, "UID");
  d.name = TextOf(params, "Name");
  // One row per Storage in document order, its columns in the order the tests' expected tables
  // use.
  for (const auto* s = storageData->FirstChildElement("Storage"); s;
       s = s->NextSiblingElement("Storage")) {
    const auto* image = s->FirstChildElement("Image");
    d.storages.push_back({TextOf(s, "Start"), TextOf(s, "End"), TextOf(s, "Blocksize"),
                          image ? TextOf(image, "GUID") : "", image ? TextOf(image, "Type") : "",
                          image ? TextOf(image, "File") : ""});
  }
  return d;
}

std::string ImageName(uint32_t index) { return lumo_test::PieceName("disk.hdd", index, kBase); }

// Each case creates a disk, checks its descriptor, writes through one disk object and reads back
// through a second. The sizes are chosen for their edges: 3991552 is one full piece plus a single
// block, and 4194303 is one sector short of a whole block.
TEST(CreatedDisk, WriteAcrossStoragesReopenAndReadBack) {
  struct Case {
    const char* what;
    int32_t preallocate, split;
    uint64_t sectors;
    uint64_t at;  // first sector written: straddles the storage boundary when split
    std::vector<std::vector<std::string>> storages;
    // Compared with the two bytes at offset 5 of the disk info. Among these cases 32 is set for
    // expanding disks, 64 for the plain one and 256 for the split one; 3 is common to all.
    uint16_t flags;
  } cases[] = {
      {"split, expanding",
       0,
       1,
       3991552,
       3989504 - 5,
       {{"0", "3989504", "2048", kBase, "Compressed", ImageName(0)},
        {"3989504", "3991552", "2048", kBase, "Compressed", ImageName(1)}},
       291},
      {"not split, expanding",
       0,
       0,
       4194303,
       2048 - 5,
       {{"0", "4194304", "2048", kBase, "Compressed", ImageName(0)}},
       35},
      {"not split, plain",
       1,
       0,
       6144,
       2048 - 5,
       {{"0", "6144", "2048", kBase, "Plain", ImageName(0)}},
       67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const WString inner = dir.Wide("disk.hdd");
    int context = 0;
    int reserved = 0;
    ASSERT_EQ(CreateLumoFile(inner.c_str(), &context, c.sectors, c.preallocate, c.split, kUid,
                             &reserved, nullptr),
              1);
    const WrittenDescriptor d = ReadDescriptor(dir.path());
    ASSERT_TRUE(d.found);
    // The first three groups print as little-endian numbers, so bytes 00 11 22 33 become 33221100;
    // the last eight bytes keep their order.
    EXPECT_EQ(d.uid, "{33221100-5544-7766-8899-aabbccddeeff}");
    EXPECT_EQ(d.name, "disk");
    EXPECT_EQ(d.storages, c.storages);
    // The inner file is an empty marker; the data lives in the images.
    EXPECT_EQ(fs::file_size(dir / "disk.hdd"), 0u);

    // The rounding creation applies: 4194303 + 2047 is 4196350, which holds 2048 whole blocks, so
    // 4194304 sectors.
    const uint64_t total = (c.sectors + 2047) / 2048 * 2048;
    const Bytes pattern = lumo_test::Pattern(7, c.at, 10);
    LumoIOObject* disk = CreateLumoIOObject(inner.c_str(), &context);
    ASSERT_NE(disk, nullptr);
    IODiskInfo info;
    ASSERT_EQ(S(disk).GetDiskInfo(disk, &info), 1u);
    EXPECT_EQ(LeAt(info, 31, 8), total);
    EXPECT_EQ(LeAt(info, 5, 2), c.flags);
    EXPECT_EQ(NameOf(info), std::string("disk.hdd - ") + kBase);
    // The host's context pointer must come back unchanged in the info record.
    EXPECT_EQ(LeAt(info, 5955, 8), reinterpret_cast<uintptr_t>(&context));
    EXPECT_EQ(S(disk).GetSectorSize(disk), 512u);
    EXPECT_EQ(S(disk).WriteSectors(disk, c.at, 10, pattern.data()), 1u);
    // For the size 4194303 this sector exists just because creation rounded up. It receives the
    // pattern's first sector, which the read of `last` expects below.
    EXPECT_EQ(S(disk).WriteSectors(disk, total - 1, 1, pattern.data()), 1u);
    EXPECT_EQ(S(disk).WriteSectors(disk, total, 1, pattern.data()), 0u) << "beyond the end";
    S(disk).Destroy(disk, 1);

    // A fresh object, so the bytes have to come from the files and not from state the first one
    // kept.
    disk = CreateLumoIOObject(inner.c_str(), nullptr);
    ASSERT_NE(disk, nullptr);
    // Filled with 0xEE so that a read which reports success but leaves the buffer alone is caught,
    // above all where zeros are expected.
    Bytes back(pattern.size(), 0xEE);
    EXPECT_EQ(S(disk).ReadSectors(disk, c.at, 10, back.data()), 1u);
    EXPECT_EQ(back, pattern);
    Bytes last(512, 0xEE);
    EXPECT_EQ(S(disk).ReadSectors(disk, total - 1, 1, last.data()), 1u);
    EXPECT_EQ(last, Bytes(pattern.begin(), pattern.begin() + 512));
    // In the split case sector 0 lies in a block no write touched; in the other two it shares its
    // block with the write at 2043. Both must read as zeros.
    Bytes untouched(512 * 4, 0xEE);
    EXPECT_EQ(S(disk).ReadSectors(disk, 0, 4, untouched.data()), 1u);
    EXPECT_EQ(untouched, Bytes(512 * 4, 0));
    S(disk).Destroy(disk, 1);
  }
}

// Zero sectors make zero pieces, split or not, yet the descriptor and the inner file are still
// written.
TEST(CreatedDisk, EmptyDiskHasNoImages) {
  for (int32_t split : {0, 1}) {
    SCOPED_TRACE(split);
    TempDir dir;
    const WString inner = dir.Wide("disk.hdd");
    EXPECT_EQ(CreateLumoFile(inner.c_str(), nullptr, 0, 0, split, kUid, nullptr, nullptr), 1);
    const WrittenDescriptor d = ReadDescriptor(dir.path());
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.diskSize, "0");
    EXPECT_TRUE(d.storages.empty());
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().extension(), ".hds");
    }
    EXPECT_EQ(fs::file_size(dir / "disk.hdd"), 0u);
  }
}

// Size 0 over an existing disk takes the size from that disk, here 4096, and drops its contents.
TEST(CreatedDisk, SizeZeroRewritesAnExistingDiskEmptyWithItsSize) {
  TempDir dir;
  const WString inner = dir.Wide("disk.hdd");
  ASSERT_EQ(CreateLumoFile(inner.c_str(), nullptr, 4096, 0, 0, kUid, nullptr, nullptr), 1);
  LumoIOObject* disk = CreateLumoIOObject(inner.c_str(), nullptr);
  ASSERT_NE(disk, nullptr);
  const Bytes pattern = lumo_test::Pattern(3, 100, 1);
  ASSERT_EQ(S(disk).WriteSectors(disk, 100, 1, pattern.data()), 1u);
  // Closed before the next creation, which refuses a disk whose files are still held open.
  S(disk).Destroy(disk, 1);

  ASSERT_EQ(CreateLumoFile(inner.c_str(), nullptr, 0, 0, 0, kUid, nullptr, nullptr), 1);
  EXPECT_EQ(ReadDescriptor(dir.path()).diskSize, "4096");
  disk = CreateLumoIOObject(inner.c_str(), nullptr);
  ASSERT_NE(disk, nullptr);
  Bytes back(512, 0xEE);
  EXPECT_EQ(S(disk).ReadSectors(disk, 100, 1, back.data()), 1u);
  EXPECT_EQ(back, Bytes(512, 0));
  S(disk).Destroy(disk, 1);
}

TEST(CreatedDisk, WithoutAUidEachDiskGetsAFreshRandomOne) {
  std::vector<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    ASSERT_EQ(CreateLumoFile(dir.Wide("disk.hdd").c_str(), nullptr, 2048, 0, 0, nullptr, nullptr,
                             nullptr),
              1);
    // Read inside the loop, while this pass's folder still exists.
    uids.push_back(ReadDescriptor(dir.path()).uid);
  }
  EXPECT_NE(uids[0], uids[1]);
  for (const std::string& uid : uids) {
    // 36 characters and two braces. With the brace at 0, index 15 starts the third group, which
    // holds the version digit, and index 20 starts the fourth, which holds the variant.
    ASSERT_EQ(uid.size(), 38u) << uid;
    EXPECT_EQ(uid[15], '4') << "version 4: " << uid;
    EXPECT_NE(std::string("89ab").find(uid[20]), std::string::npos) << "variant: " << uid;
    EXPECT_NE(uid, "{00000000-0000-0000-0000-000000000000}");
  }
}

// A progress callback that returns 0 asks creation to stop.
int32_t StopAtOnce(uint32_t) { return 0; }

// Preallocation makes creation write every sector, so there is work to stop. The files are built
// under staged names, so neither final name may appear.
TEST(CreatedDisk, StoppedCreationReportsFailure) {
  TempDir dir;
  EXPECT_EQ(
      CreateLumoFile(dir.Wide("disk.hdd").c_str(), nullptr, 4096, 1, 0, kUid, nullptr, StopAtOnce),
      0);
  EXPECT_FALSE(fs::exists(dir / ImageName(0)));
  EXPECT_FALSE(fs::exists(dir / "DiskDescriptor.xml"));
}

}  // namespace
