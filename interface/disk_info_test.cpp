// The disk-information record, filled from a disk object whose fields and
// lists the tests set directly, and read back byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/guid.h"
#include "disk/lumo_file.h"
#include "interface/disk_info.h"
#include "tests/fixture.h"

namespace {

using lumo_test::TempDir;
using lumo_test::WString;
using Bytes = std::vector<uint8_t>;

const char* const kBase = lumo::kBaseSnapshotGuid;
const char kNull[] = "{00000000-0000-0000-0000-000000000000}";
const uint8_t kUid[16] = {};

// Fields sit at odd offsets such as 5, 7 and 15, so values are put together from single bytes, low
// byte first, which needs neither alignment nor a little-endian host.
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
uint64_t Le64(const Bytes& b, size_t at) {
  return static_cast<uint64_t>(Le32(b, at)) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}
// Keeps the low `size` bytes of v: 0x0123 with a size of 2 is stored as 23 01. The size may be 8
// at most, since a wider shift of a 64-bit value is undefined.
void PutLe(Bytes& b, size_t at, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutText(Bytes& b, size_t at, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) PutLe(b, at + 2 * i, text[i], 2);
}
// Stops at the first zero unit or after maxUnits, so a field that lost its terminator still gives
// a bounded string.
std::u16string TextAt(const Bytes& b, size_t at, size_t maxUnits) {
  std::u16string s;
  for (size_t i = 0; i < maxUnits && Le16(b, at + 2 * i) != 0; ++i) {
    s.push_back(static_cast<char16_t>(Le16(b, at + 2 * i)));
  }
  return s;
}
// Nothing here checks the room in dst, which must hold text.size() + 1 units. The longest name
// below has 259 units and so writes 260.
void CopyWide(WCHAR* dst, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) dst[i] = static_cast<WCHAR>(text[i]);
  dst[text.size()] = 0;
}
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Fills the record into a buffer that held other bytes before.
Bytes Info(CLumoFile& disk) {
  // A byte the call fails to write stays 0xCD and shows up where a test expects zero.
  Bytes buffer(sizeof(IODiskInfo), 0xCD);
  EXPECT_EQ(lumo::GetDiskInfo(disk, reinterpret_cast<IODiskInfo*>(buffer.data())), 1);
  return buffer;
}

struct Image {
  const char* guid;
  int32_t type;
};

class DiskInfo : public ::testing::Test {
 protected:
  // One storage record per entry, each with these images.
  void AddStorages(int count, const std::vector<Image>& images) {
    for (int s = 0; s < count; ++s) {
      auto* array = new CDynArray<tag_ParallelsDiskImageInfo>;
      for (const Image& i : images) {
        tag_ParallelsDiskImageInfo record = {};
        std::strcpy(record.guid, i.guid);
        record.type = i.type;
        array->Append(&record);
      }
      // Storages follow each other in steps of 2048: the first value is 0 for the first storage
      // and 2048 for the second.
      tag_ParallelsDiskStorageData storage = {static_cast<uint64_t>(s) * 2048, 2048, 2048, array};
      disk_.m_storageList.Append(&storage);
    }
  }
  void AddSnapshot(const char* parent, const char* guid) {
    tag_ParallelsDiskSnapshots shot = {};
    std::strcpy(shot.parentGuid, parent);
    std::strcpy(shot.guid, guid);
    disk_.m_snapshotList.Append(&shot);
  }

  // Members are built in the order of declaration, and disk_ takes a path from dir_ and the
  // address of hostContext_, so both must stay above it. Destruction runs the other way: the disk
  // goes before its directory.
  TempDir dir_;
  int hostContext_ = 0;
  // A non-zero size: nothing is opened, the test fills the fields.
  CLumoFile disk_{dir_.Wide("disk.hdd").c_str(), &hostContext_, 1, 0, 0, kUid};
};

TEST_F(DiskInfo, WholeRecordByteForByte) {
  // No two bytes of this number are alike, so a swapped byte order or a shifted field shows in the
  // comparison.
  disk_.m_totalSectors = 0x0102030405060708ull;
  disk_.m_heads = 16;
  disk_.m_sectorsPerTrack = 63;
  disk_.m_cylinders = 0x1122334455667788ull;
  disk_.m_logicalSectorSize = 512;
  disk_.m_physicalSectorSize = 4096;
  disk_.m_diskKind = 32;
  CopyWide(disk_.m_diskName, u"disk1");

  Bytes expected(sizeof(IODiskInfo), 0);
  PutLe(expected, 0, 1023, 4);
  expected[4] = 1;
  // 35 is 3 + 32: the record shows 3 where no kind bits apply, and m_diskKind supplies the 32.
  PutLe(expected, 5, 35, 2);
  PutLe(expected, 7, 0x1122334455667788ull, 8);
  PutLe(expected, 15, 16, 4);
  PutLe(expected, 19, 63, 4);
  PutLe(expected, 23, 512, 4);
  PutLe(expected, 27, 4096, 4);
  PutLe(expected, 31, 0x0102030405060708ull, 8);
  PutText(expected, 39, u"Parallels Disk");
  expected[189] = 128;
  PutText(expected, 195, u"disk1");
  PutText(expected, 4375, u"Parallels Disk");
  PutLe(expected, 5955, reinterpret_cast<uintptr_t>(&hostContext_), 8);
  PutLe(expected, 5963, ~0ull, 8);  // closed
  // Gaps and unused tails count too: whatever the lines above leave at zero must have been written
  // as zero over the old bytes.
  EXPECT_EQ(Info(disk_), expected);

  EXPECT_EQ(lumo::GetDiskInfo(disk_, nullptr), 0);
}

TEST_F(DiskInfo, GeometryFallbacks) {
  // Zero heads are reported as 255 and zero sectors per track as 63. A cylinder count of zero is
  // worked out from the total, rounding down: 2097152 / 16 / 63 = 2080, / 255 / 63 = 130, / 255 /
  // 32 = 257. The last case stores 7 cylinders, which are reported as they stand although the
  // total would give 2080.
  struct Case {
    uint64_t total;
    uint32_t heads, sectorsPerTrack;
    uint64_t cylinders;
    uint32_t reportedHeads, reportedSectors;
    uint64_t reportedCylinders;
  } cases[] = {
      {2097152, 16, 63, 0, 16, 63, 2080},
      {2097152, 0, 0, 0, 255, 63, 2097152 / 255 / 63},
      {2097152, 0, 32, 0, 255, 32, 2097152 / 255 / 32},
      {2097152, 16, 63, 7, 16, 63, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heads);
    disk_.m_totalSectors = c.total;
    disk_.m_heads = c.heads;
    disk_.m_sectorsPerTrack = c.sectorsPerTrack;
    disk_.m_cylinders = c.cylinders;
    const Bytes info = Info(disk_);
    EXPECT_EQ(Le32(info, 15), c.reportedHeads);
    EXPECT_EQ(Le32(info, 19), c.reportedSectors);
    EXPECT_EQ(Le64(info, 7), c.reportedCylinders);
    EXPECT_EQ(Le64(info, 31), c.total);
  }
}

const char kChild[] = "{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}";

TEST_F(DiskInfo, BaseSnapshotOfOneExpandingStorage) {
  AddStorages(1, {{kBase, IMAGE_COMPRESSED}});
  AddSnapshot(kNull, kBase);
  CopyWide(disk_.m_snapshotGuid, U16(kBase));
  // 3 + 32: the compressed image adds 32, and a snapshot whose parent is kNull adds no 128.
  EXPECT_EQ(Le16(Info(disk_), 5), 35);
}

TEST_F(DiskInfo, LaterSnapshotMatchedWithoutRegardToCase) {
  AddStorages(1, {{kBase, IMAGE_COMPRESSED}, {kChild, IMAGE_COMPRESSED}});
  AddSnapshot(kNull, kBase);
  AddSnapshot(kBase, kChild);
  CopyWide(disk_.m_snapshotGuid, u"{AAAAAAAA-1111-4111-8111-AAAAAAAAAAAA}");
  // 3 + 32 + 128: here the current snapshot has kBase as its parent, which adds the 128.
  EXPECT_EQ(Le16(Info(disk_), 5), 163);
  // The lookup takes any GUID, not just the disk's current one, and returns the kind bits without
  // the 3 that the record adds. A GUID in no list gives 0.
  EXPECT_EQ(lumo::GetSnapshotFlags(disk_, LUMO_TEXT("{5FBAABE3-6958-40FF-92A7-860E329AAB41}")), 32);
  EXPECT_EQ(lumo::GetSnapshotFlags(disk_, LUMO_TEXT("{bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb}")), 0);
  EXPECT_EQ(lumo::GetSnapshotFlags(disk_, LUMO_TEXT("")), 0);
}

TEST_F(DiskInfo, PlainDiskOfTwoStorages) {
  AddStorages(2, {{kBase, IMAGE_PLAIN}});
  AddSnapshot(kNull, kBase);
  CopyWide(disk_.m_snapshotGuid, U16(kBase));
  // 3 + 64 + 256: 64 for the plain image and 256 for a disk of more than one storage.
  EXPECT_EQ(Le16(Info(disk_), 5), 323);
}

TEST_F(DiskInfo, ImageOfUnknownTypeOnOneStorageGivesNoBits) {
  AddStorages(1, {{kBase, 0}});
  AddSnapshot(kBase, kBase);  // would add 128 if the type counted
  CopyWide(disk_.m_snapshotGuid, U16(kBase));
  EXPECT_EQ(lumo::GetSnapshotFlags(disk_, disk_.m_snapshotGuid), 0);
  EXPECT_EQ(Le16(Info(disk_), 5), 3);
}

TEST_F(DiskInfo, DisksOpenedFromFileNames) {
  CopyWide(disk_.m_diskName, u"lone");
  // With no storages or snapshots listed, the kind bits come from m_diskKind.
  disk_.m_diskKind = 32;
  Bytes info = Info(disk_);
  EXPECT_EQ(Le16(info, 5), 35);
  EXPECT_EQ(TextAt(info, 195, 256), u"lone") << "no snapshot GUID: the name alone";

  disk_.m_diskKind = 32 + 256;  // a series of three
  CopyWide(disk_.m_snapshotGuid, U16(kBase));
  info = Info(disk_);
  EXPECT_EQ(Le16(info, 5), 291);
  EXPECT_EQ(TextAt(info, 195, 256), u"lone - " + U16(kBase));
}

TEST_F(DiskInfo, LongNamesAreCutToTheField) {
  // The field holds 256 units, the last kept for the terminator, so 255 are left for text. A GUID
  // has 38 units and the separator 3: 214 + 3 + 38 = 255 just fits, while 250 + 3 leaves room for
  // two units of the GUID. The emoji takes two units, so after 254 others only its first half
  // would fit.
  struct Case {
    const char* what;
    std::u16string name;
    std::u16string expected;
  } cases[] = {
      {"fits exactly", std::u16string(214, u'n'), std::u16string(214, u'n') + u" - " + U16(kBase)},
      {"cut in the GUID", std::u16string(250, u'n'),
       std::u16string(250, u'n') + u" - " + U16(kBase).substr(0, 2)},
      {"the name alone is too long", std::u16string(259, u'n'), std::u16string(255, u'n')},
      // A surrogate pair that would straddle the end is dropped whole.
      {"pair at the end", std::u16string(254, u'n') + u"\U0001F600", std::u16string(254, u'n')},
      {"pair just fits", std::u16string(253, u'n') + u"\U0001F600",
       std::u16string(253, u'n') + u"\U0001F600"},
  };
  CopyWide(disk_.m_snapshotGuid, U16(kBase));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyWide(disk_.m_diskName, c.name);
    const Bytes info = Info(disk_);
    EXPECT_EQ(TextAt(info, 195, 256), c.expected);
    ASSERT_LE(c.expected.size(), 255u);
    // The field runs from byte 195 up to 707. Checking from the end of the text covers the
    // terminator and shows that no old bytes remain behind a short name.
    for (size_t at = 195 + 2 * c.expected.size(); at < 707; ++at) {
      ASSERT_EQ(info[at], 0) << "byte " << at;
    }
  }
}

TEST_F(DiskInfo, AfterCloseTheLastValuesRemainWithTheInvalidHandle) {
  const WString file = dir_.Wide("held");
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The disk holds the handle from here on; the test never closes it itself and relies on Close
  // below.
  disk_.m_hFile = h;
  disk_.m_totalSectors = 2097152;
  CopyWide(disk_.m_diskName, u"disk1");
  AddStorages(1, {{kBase, IMAGE_COMPRESSED}});
  CopyWide(disk_.m_snapshotGuid, U16(kBase));

  Bytes open = Info(disk_);
  EXPECT_EQ(Le64(open, 5963), reinterpret_cast<uintptr_t>(h));
  EXPECT_EQ(Le16(open, 5), 35);

  disk_.Close();
  const Bytes closed = Info(disk_);
  EXPECT_EQ(Le64(closed, 5963), ~0ull);
  EXPECT_EQ(Le64(closed, 31), 2097152u);
  // 2097152 / 16 / 63 rounded down: the geometry is still worked out from the stored total once
  // the disk is closed.
  EXPECT_EQ(Le64(closed, 7), 2080u);
  EXPECT_EQ(TextAt(closed, 195, 256), u"disk1 - " + U16(kBase));
  EXPECT_EQ(Le16(closed, 5), 3) << "the lists went with the close";
}

}  // namespace
