// The disk-information record of disks opened for real, through each way
// of opening, as the host reads it through its slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::TempDir;
namespace fs = std::filesystem;

const char* const kBase = lumo::kBaseSnapshotGuid;

struct Record {
  uint16_t flags = 0;
  uint64_t totalSectors = 0;
  uint64_t handle = 0;
  std::string name;
};

// Fills the record through the host's slot and reads it by offset.
Record InfoOf(LumoIOObject* disk) {
  Bytes b(sizeof(IODiskInfo), 0xCD);
  EXPECT_EQ(disk->slots->GetDiskInfo(disk, reinterpret_cast<IODiskInfo*>(b.data())), 1u);
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  };
  Record r;
  r.flags = static_cast<uint16_t>(le(5, 2));
  r.totalSectors = le(31, 8);
  r.handle = le(5963, 8);
  for (size_t i = 0; i < 256 && le(195 + 2 * i, 2) != 0; ++i) {
    r.name.push_back(static_cast<char>(le(195 + 2 * i, 2)));
  }
  return r;
}

Bytes EmptyExpanding(uint64_t sectors) {
  lumo_test::ExpandingImage image;
  image.totalSectors = sectors;
  return image.Build();
}

std::string Piece(const std::string& guid, int index = 0) {
  return lumo_test::PieceName("disk1.hdd", index, guid);
}

// A bundle with a base snapshot and a later one in one expanding storage,
// or a plain disk of two storages at its base snapshot.
void WriteBundle(const TempDir& dir, bool plainTwoStorages) {
  lumo_test::BundleShape shape;
  if (plainTwoStorages) {
    shape.shots = {kBase};
    shape.storages = 2;
    shape.plain = true;
  } else {
    shape.shots = {kBase, lumo_test::kGuidA};
  }
  lumo_test::Bundle bundle = shape.Build();
  bundle.descriptor.cylinders = 2;
  bundle.Write(dir.path());
}

TEST(DiskInfoOfOpenDisks, FlagsAndNameByWayOfOpening) {
  TempDir snapshots, plain, series, lone;
  WriteBundle(snapshots, false);
  WriteBundle(plain, true);
  lumo_test::Bundle pieces;
  pieces.descriptorFile = false;
  for (int i = 0; i < 3; ++i) {
    pieces.images.push_back({Piece(lumo_test::kGuidA, i), EmptyExpanding(2048)});
  }
  pieces.Write(series.path());
  lumo_test::WriteFileBytes(lone / "lone.hds", EmptyExpanding(4096));

  struct Case {
    const char* what;
    fs::path path;
    uint16_t flags;
    std::string name;
    uint64_t totalSectors;
  } cases[] = {
      {"descriptor, newest snapshot", snapshots / "disk1.hdd", 163,
       std::string("disk1.hdd - ") + lumo_test::kGuidA, 2048},
      {"descriptor, base snapshot by its image", snapshots / Piece(kBase), 35,
       std::string("disk1.hdd - ") + kBase, 2048},
      {"descriptor, plain in two storages", plain / "disk1.hdd", 323,
       std::string("disk1.hdd - ") + kBase, 4096},
      {"series of three expanding pieces", series / "disk1.hdd", 291,
       std::string("disk1.hdd - ") + lumo_test::kGuidA, 6144},
      {"lone expanding image", lone / "lone.hds", 35, "lone.hds", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LumoIOObject* disk = CreateLumoIOObject(lumo_test::ToWide(c.path).c_str(), nullptr);
    ASSERT_NE(disk, nullptr);
    const Record open = InfoOf(disk);
    EXPECT_EQ(open.flags, c.flags);
    EXPECT_EQ(open.name, c.name);
    EXPECT_EQ(open.totalSectors, c.totalSectors);
    EXPECT_NE(open.handle, ~0ull);

    // Closed: the last size and name remain, the handle is the invalid one.
    EXPECT_EQ(disk->slots->Close(disk), 1u);
    const Record closed = InfoOf(disk);
    EXPECT_EQ(closed.handle, ~0ull);
    EXPECT_EQ(closed.name, c.name);
    EXPECT_EQ(closed.totalSectors, c.totalSectors);
    disk->slots->Destroy(disk, 1);
  }
}

}  // namespace
