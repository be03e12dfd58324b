/*
 * Checks the descriptor document that CDiskCreation::WriteDescriptor puts next to the inner image
 * file. A test builds a disk object in a fresh temporary directory, fills its storage list through
 * AddStorage, calls the writer, then reads the file back or looks for what a refused write left
 * behind. One test compares the whole document with a golden text, while others search for the
 * parts that depend on name, geometry, type or storage list. The last test, built only off
 * Windows, makes the write itself fall short or fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/guid.h"
#include "create/disk_creation.h"
#include "descriptor/descriptor_writer.h"
#include "disk/lumo_file.h"
#include "tests/fixture.h"
#ifndef _WIN32
#include "platform/platform_test_helper.h"
#endif

namespace {

namespace fs = lumo_test::fs;
using lumo_test::PieceName;
using lumo_test::ReadFileBytes;
using lumo_test::TempDir;
using lumo_test::ToWide;

const char* const kBase = lumo::kBaseSnapshotGuid;
// All sixteen bytes differ, so a wrong order would show. The descriptor prints the first three
// groups byte-swapped: 00 11 22 33 becomes 33221100, 44 55 becomes 5544 and 66 77 becomes 7766,
// while the last eight bytes keep their order.
constexpr uint8_t kUid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Cylinders follows from the other numbers: 4194304 / (16 heads * 32 sectors) = 8192. The match is
// byte for byte, so indentation, the empty Data pair and the final newline count too.
const char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Parallels_disk_image Version=\"1.0\">\n"
    "    <Disk_Parameters>\n"
    "        <Disk_size>4194304</Disk_size>\n"
    "        <Cylinders>8192</Cylinders>\n"
    "        <PhysicalSectorSize>512</PhysicalSectorSize>\n"
    "        <LogicSectorSize>512</LogicSectorSize>\n"
    "        <Heads>16</Heads>\n"
    "        <Sectors>32</Sectors>\n"
    "        <Padding>0</Padding>\n"
    "        <Encryption>\n"
    "            <Engine>{00000000-0000-0000-0000-000000000000}</Engine>\n"
    "            <Data></Data>\n"
    "        </Encryption>\n"
    "        <UID>{33221100-5544-7766-8899-aabbccddeeff}</UID>\n"
    "        <Name>disk1</Name>\n"
    "        <Miscellaneous>\n"
    "            <SuspendState>0</SuspendState>\n"
    "        </Miscellaneous>\n"
    "    </Disk_Parameters>\n"
    "    <StorageData>\n"
    "        <Storage>\n"
    "            <Start>0</Start>\n"
    "            <End>4194304</End>\n"
    "            <Blocksize>2048</Blocksize>\n"
    "            <Image>\n"
    "                <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>\n"
    "                <Type>Compressed</Type>\n"
    "                <File>disk1.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds</File>\n"
    "            </Image>\n"
    "        </Storage>\n"
    "    </StorageData>\n"
    "    <Snapshots>\n"
    "        <Shot>\n"
    "            <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>\n"
    "            <ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID>\n"
    "        </Shot>\n"
    "    </Snapshots>\n"
    "</Parallels_disk_image>\n";

// A disk object as creation leaves it before the descriptor is written:
// storage records hold lengths, one image each.
class NewDisk {
 public:
  // The wide path is a temporary that lives only while disk_ is constructed. A preallocate of 0
  // gives 32 sectors in the written geometry, 1 gives 63.
  NewDisk(const fs::path& innerFile, uint64_t sectors, int32_t preallocate)
      : disk_(ToWide(innerFile).c_str(), nullptr, sectors, preallocate, 0, kUid) {}

  // The record takes a length where the descriptor shows an end: start 3989504 with length 3989504
  // is written as End 7979008. The name in `file` must fit image.fileName together with its
  // terminator.
  void AddStorage(uint64_t start, uint64_t length, int32_t type, const std::string& file) {
    tag_ParallelsDiskImageInfo image;
    std::memset(&image, 0, sizeof image);
    std::strcpy(image.guid, lumo::kBaseSnapshotGuid);
    image.type = type;
    std::strcpy(image.fileName, file.c_str());
    auto images = std::make_unique<CDynArray<tag_ParallelsDiskImageInfo>>();
    images->Append(&image);
    // release() lets the image array outlive this function; otherwise the unique_ptr would delete
    // it on return while the storage record still points to it.
    tag_ParallelsDiskStorageData storage{start, length, 2048, images.release()};
    disk_.m_storageList.Append(&storage);
  }

  CLumoFile& disk() { return disk_; }

 private:
  CLumoFile disk_;
};

// Built from the byte range, not from a C string, so a NUL byte in the file stays in the result
// and can be searched for.
std::string ReadText(const fs::path& path) {
  lumo_test::Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(DescriptorWriter, GoldenDocumentReplacesAnEarlierDescriptor) {
  TempDir dir;
  const fs::path bundle = dir / "disk1.hdd";
  // The directory has to exist first: the writer does not create it, as the refused paths below
  // show.
  fs::create_directory(bundle);
  // Longer than the new document: a file that is not truncated would show.
  lumo_test::WriteFileText(bundle / "DiskDescriptor.xml", std::string(8192, 'x'));
  NewDisk disk(bundle / "disk1.hdd", 4194304, 0);
  disk.AddStorage(0, 4194304, IMAGE_COMPRESSED, PieceName("disk1.hdd", 0, kBase));
  ASSERT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 1);
  EXPECT_EQ(ReadText(bundle / "DiskDescriptor.xml"), kGolden);
}

TEST(DescriptorWriter, PlainGeometryNamesAndTypes) {
  // With 63 sectors the division leaves a rest: 4194304 / (16 * 63) = 4161, remainder 16, and the
  // rest is dropped. Only the last extension is cut from the name, so "my.disk.hdd" gives
  // "my.disk". Type 7 is neither plain nor compressed and yields an empty Type element.
  struct Case {
    const char* inner;
    int32_t preallocate;
    int32_t type;
    const char* expected[4];
  } cases[] = {
      {"disk1.hdd",
       1,
       IMAGE_PLAIN,
       {"<Cylinders>4161</Cylinders>\n", "<Sectors>63</Sectors>\n", "<Type>Plain</Type>\n",
        "<Name>disk1</Name>\n"}},
      {"my.disk.hdd",
       0,
       IMAGE_COMPRESSED,
       {"<Cylinders>8192</Cylinders>\n", "<Sectors>32</Sectors>\n", "<Type>Compressed</Type>\n",
        "<Name>my.disk</Name>\n"}},
      {"a&b<c>.hdd",
       0,
       7,
       {"<Name>a&amp;b&lt;c&gt;</Name>\n", "<Type></Type>\n", "<File>a&amp;b&lt;c&gt;.hdd.0.",
        "<Data></Data>\n"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so a descriptor from the case before cannot satisfy the
    // search.
    TempDir dir;
    NewDisk disk(dir / c.inner, 4194304, c.preallocate);
    disk.AddStorage(0, 4194304, c.type, PieceName(c.inner, 0, kBase));
    ASSERT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 1) << c.inner;
    const std::string text = ReadText(dir / "DiskDescriptor.xml");
    for (const char* part : c.expected) {
      EXPECT_NE(text.find(part), std::string::npos) << c.inner << ": " << part;
    }
    // Lines end in a bare newline on every platform, and no string terminator may slip into the
    // file after the last one.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\0'), std::string::npos);
  }
}

TEST(DescriptorWriter, SplitListGivesOneStorageEachInOrder) {
  TempDir dir;
  NewDisk disk(dir / "disk1.hdd", 10485760, 0);
  disk.AddStorage(0, 3989504, IMAGE_COMPRESSED, PieceName("disk1.hdd", 0, kBase));
  disk.AddStorage(3989504, 3989504, IMAGE_COMPRESSED, PieceName("disk1.hdd", 1, kBase));
  // A record without images is not written.
  tag_ParallelsDiskStorageData bare{1, 2, 2048, nullptr};
  // Placed between the second and third pieces, so that skipping it must not disturb the order or
  // end the list early.
  disk.disk().m_storageList.Append(&bare);
  disk.AddStorage(7979008, 2506752, IMAGE_COMPRESSED, PieceName("disk1.hdd", 2, kBase));
  ASSERT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 1);

  std::string expected = "    <StorageData>\n";
  // Four bounds describe three pieces, the end of each being the start of the next; the last one
  // is 7979008 + 2506752 = 10485760, the disk size.
  const uint64_t bounds[] = {0, 3989504, 7979008, 10485760};
  for (int i = 0; i < 3; ++i) {
    expected += "        <Storage>\n";
    expected += "            <Start>" + std::to_string(bounds[i]) + "</Start>\n";
    expected += "            <End>" + std::to_string(bounds[i + 1]) + "</End>\n";
    expected += "            <Blocksize>2048</Blocksize>\n";
    expected += "            <Image>\n";
    expected += "                <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>\n";
    expected += "                <Type>Compressed</Type>\n";
    expected += "                <File>" + PieceName("disk1.hdd", i, kBase) + "</File>\n";
    expected += "            </Image>\n";
    expected += "        </Storage>\n";
  }
  expected += "    </StorageData>\n";
  // The expected text runs from the opening to the closing StorageData tag, so an extra storage
  // between the pieces would break the match.
  EXPECT_NE(ReadText(dir / "DiskDescriptor.xml").find(expected), std::string::npos);
}

TEST(DescriptorWriter, EmptyStorageListGivesEmptyStorageData) {
  TempDir dir;
  NewDisk disk(dir / "disk1.hdd", 2048, 0);
  ASSERT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 1);
  EXPECT_NE(ReadText(dir / "DiskDescriptor.xml").find("    <StorageData/>\n"), std::string::npos);
  // Null pointers are refused even when the list is empty and there would be nothing to write.
  EXPECT_FALSE(WriteStorageData(nullptr, nullptr, disk.disk().m_storageList));
}

TEST(DescriptorWriter, RefusedPathsWriteNothing) {
  // The first path has no extension to cut off, the second lies in a directory that does not
  // exist. The second must fail without that directory being created.
  TempDir dir;
  // The image files exist, as after creation; the descriptor must not.
  for (const fs::path& inner : {dir / "disk1", dir / "missing" / "disk1.hdd"}) {
    lumo_test::WriteFileText(dir / PieceName("disk1", 0, kBase), "");
    NewDisk disk(inner, 4194304, 0);
    disk.AddStorage(0, 4194304, IMAGE_COMPRESSED, PieceName("disk1", 0, kBase));
    EXPECT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 0) << inner;
    EXPECT_FALSE(fs::exists(dir / "DiskDescriptor.xml")) << inner;
    EXPECT_FALSE(fs::exists(dir / "missing")) << inner;
  }
}

#ifndef _WIN32
TEST(DescriptorWriter, ShortWriteIsAFailure) {
  TempDir dir;
  NewDisk disk(dir / "disk1.hdd", 4194304, 0);
  disk.AddStorage(0, 4194304, IMAGE_COMPRESSED, PieceName("disk1.hdd", 0, kBase));
  // Armed after the disk is set up, so the first write counted is one made by WriteDescriptor.
  lumo_test::ShortenNthTransfer(lumo_test::kFaultWrite, 1);
  const int32_t result = CDiskCreation(disk.disk()).WriteDescriptor();
  // Read before ClearFaults, and the faults are cleared before any assertion can leave the test,
  // so none stays armed for a later test.
  const bool fired = lumo_test::FaultFired();
  lumo_test::ClearFaults();
  ASSERT_TRUE(fired);
  EXPECT_EQ(result, 0);
  // No cut document is ever found under the descriptor's name.
  EXPECT_FALSE(fs::exists(dir / "DiskDescriptor.xml"));
  EXPECT_FALSE(fs::exists(dir / "DiskDescriptor.xml.new"));

  // Here the write fails outright instead of transferring too little. The final call on the same
  // disk object then succeeds, so a failed attempt does not stand in the way of a retry.
  lumo_test::FailNthCall(lumo_test::kFaultWrite, 1);
  EXPECT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 0);
  lumo_test::ClearFaults();
  EXPECT_EQ(CDiskCreation(disk.disk()).WriteDescriptor(), 1);
}
#endif

}  // namespace
