/*
 * Checks what a disk object holds after it is opened through a DiskDescriptor.xml, and which
 * descriptors are refused. A typical test builds a descriptor with ChainDescriptor, changes a
 * field or a piece of its XML, writes it into a temporary bundle and runs the descriptor strategy
 * through Read or ReadOk. It then looks at the disk's fields, snapshot chain and image objects,
 * and at the error cell that the fixture registers. Tests that depend on the whole opening
 * sequence construct a CLumoFile directly instead.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error_cell.h"
#include "common/guid.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "tests/fixture.h"

namespace {

namespace fs = lumo_test::fs;
using lumo_test::Descriptor;
using lumo_test::DescriptorImage;
using lumo_test::DescriptorShot;
using lumo_test::DescriptorStorage;
using lumo_test::FromWide;
using lumo_test::kGuidA;
using lumo_test::kGuidB;
using lumo_test::kGuidC;
using lumo_test::PieceName;
using lumo_test::TempDir;
using lumo_test::ToWide;
using lumo_test::WString;

const char* const kBase = lumo::kBaseSnapshotGuid;
const char* const kNull = lumo::kNullGuid;

const char kInner[] = "disk1.hdd";

// One storage per entry of `storages` (4096 sectors each), each holding an
// image of every snapshot in `guids`; the shots chain the guids in order.
Descriptor ChainDescriptor(int storages, const std::vector<std::string>& guids) {
  lumo_test::BundleShape shape;
  shape.shots = guids;
  shape.storages = storages;
  shape.storageSectors = 4096;
  return shape.Layout();
}

// Changes the first occurrence only, so in a document with several storages or shots just the
// first one is altered. A text that is not found fails the test, because otherwise a case could
// pass on an unchanged document.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The pointers are the ones in the disk's own list and nothing here deletes them, so the disk has
// to stay alive while a test uses them.
std::vector<CLumoFileBase*> Images(const CLumoFile& disk) {
  std::vector<CLumoFileBase*> out;
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    disk.m_imageList.GetAt(i, &image);
    out.push_back(image);
  }
  return out;
}

// Gives each link as parent then child, the reverse of a DescriptorShot, which is written as GUID
// then parent. The shot {kBase, kNull} therefore comes back as {kNull, kBase}.
std::vector<std::pair<std::string, std::string>> Chain(
    const CDynArray<tag_ParallelsDiskSnapshots>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &link);
    out.emplace_back(link.parentGuid, link.guid);
  }
  return out;
}

std::vector<std::string> ImageFiles(const CDynArray<tag_ParallelsDiskImageInfo>& list) {
  std::vector<std::string> out;
  tag_ParallelsDiskImageInfo info;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &info);
    out.emplace_back(info.fileName);
  }
  return out;
}

// A bundle directory disk1.hdd inside a temporary directory, with the error
// cell registered while it lives.
class DescriptorReader : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "disk1.hdd";
    fs::create_directory(bundle_);
    lumo::SetErrorCell(&cell_);
  }
  // Takes the cell's address back before the fixture that holds the cell is destroyed.
  void TearDown() override { lumo::SetErrorCell(nullptr); }

  void Write(const std::string& xml) { lumo_test::WriteFileText(DescriptorPath(), xml); }
  fs::path DescriptorPath() const { return bundle_ / "DiskDescriptor.xml"; }
  // No file has to exist at this path. It tells in which directory the descriptor lies, and
  // because it names no snapshot the newest one is opened.
  WString Inner() const { return ToWide(bundle_ / "disk1.hdd"); }
  WString InBundle(const std::string& name) const { return ToWide(bundle_ / name); }

  // A disk object that has not tried to open, and its descriptor strategy run.
  std::unique_ptr<CLumoFile> Read(const WString& path, int32_t* result) {
    // With Unopened the constructor opens nothing, so the result and the error cell show the work
    // of OpenFromDescriptor alone.
    auto disk = std::make_unique<CLumoFile>(path.c_str(), nullptr, CLumoFile::Unopened{});
    *result = disk->OpenFromDescriptor();
    return disk;
  }
  // For descriptors that must open. The checks do not stop the test and the disk is returned even
  // when they fail; a test that expects a refusal calls Read and looks at the result itself.
  std::unique_ptr<CLumoFile> ReadOk(const WString& path) {
    int32_t result = 0;
    auto disk = Read(path, &result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    return disk;
  }
  // The descriptor is closed when nobody else holds it.
  bool DescriptorClosed() const {
    // Share mode 0 asks for sole use of the file, so this open fails as long as another handle is
    // reading or writing it.
    HANDLE h = CreateFileW(ToWide(DescriptorPath()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

  TempDir dir_;
  fs::path bundle_;
  // Starts at 0 for each test, since every test gets a fixture of its own. Within a test it keeps
  // its last error, so loops over cases that may fail set it back by hand.
  int32_t cell_ = 0;
};

// Creates a disk and reads its descriptor back, so the writer and the reader have to agree on each
// field that is checked.
TEST_F(DescriptorReader, WriterOutputReadsBack) {
  const uint8_t uid[16] = {1};
  // The whole new disk, as the export makes it.
  ASSERT_EQ(CreateLumoFile(reinterpret_cast<const LumoPathChar*>(Inner().c_str()), nullptr, 4194304,
                           0, 0, uid, nullptr, nullptr),
            1);
  auto disk = ReadOk(Inner());
  EXPECT_EQ(disk->m_totalSectors, 4194304u);
  // 16 heads of 32 sectors make 512 sectors a cylinder, and 4194304 / 512 is 8192.
  EXPECT_EQ(disk->m_cylinders, 8192u);
  EXPECT_EQ(disk->m_heads, 16u);
  EXPECT_EQ(disk->m_sectorsPerTrack, 32u);
  EXPECT_EQ(disk->m_logicalSectorSize, 512u);
  EXPECT_EQ(disk->m_physicalSectorSize, 512u);
  EXPECT_EQ(disk->m_readOnly, 0);
  EXPECT_EQ(FromWide(disk->m_diskName), "disk1.hdd");
  EXPECT_EQ(FromWide(disk->m_snapshotGuid), kBase);
  using Link = std::pair<std::string, std::string>;
  EXPECT_EQ(Chain(disk->m_snapshotList), (std::vector<Link>{{kNull, kBase}}));
  ASSERT_EQ(disk->m_storageList.GetCount(), 1);
  tag_ParallelsDiskStorageData storage;
  disk->m_storageList.GetAt(0, &storage);
  EXPECT_EQ(storage.extent, 4194304u);  // the end sector, as read
  auto images = Images(*disk);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(FromWide(images[0]->m_path), (bundle_ / PieceName(kInner, 0, kBase)).u8string());
  EXPECT_STREQ(images[0]->m_parentGuid, kNull);
  EXPECT_EQ(images[0]->m_startSector, 0u);
  EXPECT_EQ(images[0]->m_endSector, 4194304u);
  EXPECT_EQ(images[0]->m_blockSectors, 2048u);
  EXPECT_EQ(images[0]->m_sectorSize, 512u);
  EXPECT_EQ(images[0]->m_writable, 1);
  // The descriptor pass makes the image object without opening the image file.
  EXPECT_EQ(images[0]->m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(cell_, 0);
}

// The snapshot GUID in the opened file name picks the snapshot, and a name without one picks the
// end of the chain. The piece number does not matter: a path to piece 1 still gives the images of
// both storages. A GUID that the descriptor does not hold lets the disk open with its whole chain
// but without image objects.
TEST_F(DescriptorReader, SnapshotChosenByPathOrNewest) {
  Write(ChainDescriptor(2, {kBase, kGuidA, kGuidB}).Xml());
  struct Case {
    WString path;
    const char* snapshot;  // null: no image objects
    const char* parent;
  } cases[] = {
      {Inner(), kGuidB, kGuidA},
      {InBundle(PieceName(kInner, 1, kGuidA)), kGuidA, kBase},
      // The GUID is compared without regard to case.
      {InBundle("disk1.hdd.0.{AAAAAAAA-1111-4111-8111-AAAAAAAAAAAA}.HDS"), kGuidA, kBase},
      {InBundle(PieceName(kInner, 0, kGuidC)), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FromWide(c.path.c_str()));
    auto disk = ReadOk(c.path);
    EXPECT_EQ(Chain(disk->m_snapshotList).size(), 3u);
    auto images = Images(*disk);
    if (c.snapshot == nullptr) {
      EXPECT_TRUE(images.empty());
      continue;
    }
    ASSERT_EQ(images.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(FromWide(images[i]->m_path),
                (bundle_ / PieceName(kInner, i, c.snapshot)).u8string());
      // With 4096 sectors a storage, image 0 covers 0 to 4096 and image 1 covers 4096 to 8192. The
      // end is exclusive, so the images meet without a gap.
      EXPECT_EQ(images[i]->m_startSector, 4096u * i);
      EXPECT_EQ(images[i]->m_endSector, 4096u * i + 4096);
      EXPECT_STREQ(images[i]->m_parentGuid, c.parent);
      // Every image record of the storage and the whole chain, to find parents.
      EXPECT_EQ(ImageFiles(images[i]->ImageRecords()),
                (std::vector<std::string>{PieceName(kInner, i, kBase), PieceName(kInner, i, kGuidA),
                                          PieceName(kInner, i, kGuidB)}));
      EXPECT_EQ(Chain(images[i]->SnapshotRecords()), Chain(disk->m_snapshotList));
    }
  }
}

// The chain starts at a shot whose parent is the null GUID and goes on to the first shot in
// document order that names the last link as its parent. It ends when there is no such shot or
// when the next one is already on the chain. GUIDs match in either case but have to match whole,
// so a space or line break around the parent breaks the link.
TEST_F(DescriptorReader, ChainWalkForms) {
  const std::string upperA = "{AAAAAAAA-1111-4111-8111-AAAAAAAAAAAA}";
  using Link = std::pair<std::string, std::string>;
  // In the first case both kGuidA and kGuidB name the base. kGuidA comes first and has no child,
  // so the chain ends there, and kGuidC, which hangs on kGuidB, is left out. The last case has no
  // shot under the null GUID: its chain is empty, yet the disk opens.
  struct Case {
    const char* what;
    std::vector<DescriptorShot> shots;
    std::vector<Link> chain;
  } cases[] = {
      {"first of two children wins",
       {{kBase, kNull}, {kGuidA, kBase}, {kGuidB, kBase}, {kGuidC, kGuidB}},
       {{kNull, kBase}, {kBase, kGuidA}}},
      {"document order, not chain order",
       {{kGuidA, kBase}, {kBase, kNull}},
       {{kNull, kBase}, {kBase, kGuidA}}},
      {"space before the parent does not link",
       {{kBase, kNull}, {kGuidA, std::string(" ") + kBase}},
       {{kNull, kBase}}},
      {"line break after the parent does not link",
       {{kBase, kNull}, {kGuidA, std::string(kBase) + "\n"}},
       {{kNull, kBase}}},
      {"upper-case parent links",
       {{upperA, kNull}, {kGuidB, kGuidA}},
       {{kNull, upperA}, {upperA, kGuidB}}},
      {"self-parented shot ends the chain",
       {{kBase, kNull}, {kGuidA, kGuidA}, {kGuidB, kBase}},
       {{kNull, kBase}, {kBase, kGuidB}}},
      {"cycle back to a shot on the chain",
       {{kBase, kNull}, {kGuidA, kBase}, {kBase, kGuidA}},
       {{kNull, kBase}, {kBase, kGuidA}}},
      {"loop through the null GUID", {{kBase, kNull}, {kNull, kBase}}, {{kNull, kBase}}},
      {"no base", {{kGuidA, kGuidB}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The storage keeps its one base image while the shots change, so each case differs in its
    // Shots alone.
    Descriptor d = ChainDescriptor(1, {kBase});
    d.shots = c.shots;
    Write(d.Xml());
    auto disk = ReadOk(Inner());
    EXPECT_EQ(Chain(disk->m_snapshotList), c.chain);
  }
}

TEST_F(DescriptorReader, ShotWithoutTextsIsPassedOver) {
  Descriptor d = ChainDescriptor(1, {kBase});
  // Both shots have the null GUID as parent and kGuidC stands first. If it still counted without
  // its GUID text, the chain would not begin at the base.
  d.shots = {{kGuidC, kNull}, {kBase, kNull}};
  std::string xml = Replace(d.Xml(), std::string("<GUID>") + kGuidC + "</GUID>", "<GUID></GUID>");
  Write(xml);
  auto disk = ReadOk(Inner());
  using Link = std::pair<std::string, std::string>;
  EXPECT_EQ(Chain(disk->m_snapshotList), (std::vector<Link>{{kNull, kBase}}));
}

TEST_F(DescriptorReader, LongChainIsWalkedToItsNewestShot) {
  // Shots listed newest first, the worst order for a walk that searches.
  constexpr int kShots = 20000;
  // A GUID in braces has 38 characters, so 40 bytes hold it with its zero. Numbering starts at 1:
  // guid(0) begins with 00000001.
  auto guid = [](int i) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-000000000000}", i + 1);
    return std::string(text);
  };
  Descriptor d = ChainDescriptor(1, {kBase});
  d.shots.clear();
  // Shot i names shot i - 1 as its parent and shot 0 names the null GUID, so the last shot pushed
  // is the base.
  for (int i = kShots - 1; i >= 0; --i) d.shots.push_back({guid(i), i == 0 ? kNull : guid(i - 1)});
  Write(d.Xml());
  auto disk = ReadOk(Inner());
  ASSERT_EQ(disk->m_snapshotList.GetCount(), kShots);
  EXPECT_EQ(FromWide(disk->m_snapshotGuid), guid(kShots - 1));
}

// A count is cut to its low 32 bits: 4294967312 is 2^32 + 16 and reads as 16, and -1 reads as
// 0xFFFFFFFF. A missing or empty element gives 0, and so does one whose first node is a comment.
// The logical sector size goes from 0 to 512, which also covers 4294967296, whose low 32 bits are
// 0. The image objects have to take over the same sector size as the disk.
TEST_F(DescriptorReader, GeometryFieldsAndTheirForms) {
  struct Case {
    const char* from;
    const char* to;
    uint32_t heads;
    uint32_t logical;
  } cases[] = {
      {"<Heads>16</Heads>", "<Heads>-1</Heads>", 0xFFFFFFFFu, 512},
      {"<Heads>16</Heads>", "<Heads></Heads>", 0, 512},
      {"<Heads>16</Heads>", "<Heads><!-- c -->16</Heads>", 0, 512},
      {"<Heads>16</Heads>", "<Heads>4294967312</Heads>", 16, 512},  // low 32 bits
      {"<Heads>16</Heads>", "", 0, 512},
      // A disk without a sector size would divide by zero.
      {"<LogicSectorSize>512</LogicSectorSize>", "<LogicSectorSize>0</LogicSectorSize>", 16, 512},
      {"<LogicSectorSize>512</LogicSectorSize>", "", 16, 512},
      {"<LogicSectorSize>512</LogicSectorSize>", "<LogicSectorSize>4294967296</LogicSectorSize>",
       16, 512},
      {"<LogicSectorSize>512</LogicSectorSize>", "<LogicSectorSize>4096</LogicSectorSize>", 16,
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Write(Replace(ChainDescriptor(1, {kBase}).Xml(), c.from, c.to));
    auto disk = ReadOk(Inner());
    EXPECT_EQ(disk->m_heads, c.heads);
    EXPECT_EQ(disk->m_logicalSectorSize, c.logical);
    auto images = Images(*disk);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->m_sectorSize, c.logical);
  }
}

// An element that is missing sets its field to zero or empty text; it does not leave the value
// from construction in place.
TEST_F(DescriptorReader, EarlierFieldValuesDoNotSurvive) {
  Descriptor d = ChainDescriptor(1, {kBase});
  std::string xml = d.Xml();
  for (const char* field : {"Disk_size", "Cylinders", "Sectors", "PhysicalSectorSize", "Name"}) {
    const size_t open = xml.find(std::string("<") + field + ">");
    const size_t close = xml.find(std::string("</") + field + ">");
    // Removes the element from its opening bracket through its closing tag. The closing tag is the
    // field name plus three characters, so 7 for Name. Searching with the closing bracket included
    // keeps Sectors from matching a longer name that starts the same.
    xml.erase(open, close - open + std::strlen(field) + 3);
  }
  Write(xml);
  int32_t result = 0;
  auto disk = Read(Inner(), &result);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(disk->m_totalSectors, 0u);  // was 1 from construction
  EXPECT_EQ(disk->m_cylinders, 0u);
  EXPECT_EQ(disk->m_sectorsPerTrack, 0u);  // was 63
  EXPECT_EQ(disk->m_physicalSectorSize, 0u);
  // An empty name still gets the extension.
  EXPECT_EQ(FromWide(disk->m_diskName), ".hdd");
}

// The type text is trimmed and compared whole and without regard to case; a text that matches
// neither type gives 0, and the image is kept. The Image element is found in either case as well,
// while Start has to be spelled exactly: as start it counts as missing and reads as 0.
TEST_F(DescriptorReader, ImageTypesAndElementNames) {
  struct Case {
    const char* from;
    const char* to;
    int32_t type;
    uint64_t start;
    int32_t images;
  } cases[] = {
      {"<Type>Compressed</Type>", "<Type> plain </Type>", IMAGE_PLAIN, 4096, 1},
      {"<Type>Compressed</Type>", "<Type>COMPRESSED</Type>", IMAGE_COMPRESSED, 4096, 1},
      {"<Type>Compressed</Type>", "<Type>Plainly</Type>", 0, 4096, 1},
      {"<Type>Compressed</Type>", "<Type></Type>", 0, 4096, 1},
      {"<Type>Compressed</Type>", "", 0, 4096, 1},
      {"<Image>", "<IMAGE>", IMAGE_COMPRESSED, 4096, 1},
      {"<Start>4096</Start>", "<start>4096</start>", IMAGE_COMPRESSED, 0, 1},
      {"<Image>", "<Picture>", 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Descriptor d = ChainDescriptor(1, {kBase});
    // The start is not 0, so a Start that was read can be told from one that was not found.
    d.storages[0].start = 4096;
    d.storages[0].end = 8192;
    std::string xml = Replace(d.Xml(), c.from, c.to);
    // The closing tag has to change along with the opening one or the document would not parse.
    // Adding 1 to the new tag skips its opening bracket, which leaves IMAGE and the closing
    // bracket to follow the slash.
    if (std::string(c.from) == "<Image>")
      xml = Replace(xml, "</Image>", std::string("</") + (c.to + 1));
    Write(xml);
    auto disk = ReadOk(Inner());
    ASSERT_EQ(disk->m_storageList.GetCount(), 1);
    tag_ParallelsDiskStorageData storage;
    disk->m_storageList.GetAt(0, &storage);
    EXPECT_EQ(storage.start, c.start);
    ASSERT_NE(storage.images, nullptr);
    ASSERT_EQ(storage.images->GetCount(), c.images);
    if (c.images == 0) continue;
    tag_ParallelsDiskImageInfo info;
    storage.images->GetAt(0, &info);
    EXPECT_EQ(info.type, c.type);
    EXPECT_STREQ(info.guid, kBase);
  }
}

// The root, the storages and the shots are taken by their place in the document, whatever their
// element names. Replace changes the first Storage only, so a renamed one and two with the usual
// name stand side by side.
TEST_F(DescriptorReader, ElementsOfOtherNamesAndStoragesWithoutImages) {
  Descriptor d = ChainDescriptor(3, {kBase});
  d.storages[1].images.clear();
  std::string xml = d.Xml();
  xml = Replace(xml, "<Parallels_disk_image Version=\"1.0\">", "<Anything>");
  xml = Replace(xml, "</Parallels_disk_image>", "</Anything>");
  xml = Replace(xml, "<Storage>", "<Piece>");
  xml = Replace(xml, "</Storage>", "</Piece>");
  xml = Replace(xml, "<Shot>", "<Snap>");
  xml = Replace(xml, "</Shot>", "</Snap>");
  // Text between children is no element and counts for nothing.
  xml = Replace(xml, "<StorageData>", "<StorageData>stray text<!-- comment -->");
  Write(xml);
  auto disk = ReadOk(Inner());
  EXPECT_EQ(disk->m_totalSectors, 3u * 4096);
  // The storage without images stays in the list with an empty image list and its own end sector,
  // 8192. It gets no image object, so the two images start at 0 and 8192 with a gap between them.
  ASSERT_EQ(disk->m_storageList.GetCount(), 3);
  tag_ParallelsDiskStorageData storage;
  disk->m_storageList.GetAt(1, &storage);
  ASSERT_NE(storage.images, nullptr);
  EXPECT_EQ(storage.images->GetCount(), 0);
  EXPECT_EQ(storage.extent, 8192u);
  auto images = Images(*disk);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]->m_startSector, 0u);
  EXPECT_EQ(images[1]->m_startSector, 8192u);
  EXPECT_EQ(Chain(disk->m_snapshotList).size(), 1u);
}

// The longest accepted texts are 259 bytes for a file name and 63 for a GUID or a type, counted
// after trimming: the last case has 262 bytes in the document and 259 once the blanks are gone. A
// longer text refuses the whole descriptor and is not cut. A type that fits but is unknown is no
// reason to refuse.
TEST_F(DescriptorReader, TextsLongerThanTheirFieldsInvalidateTheDescriptor) {
  struct Case {
    const char* what;
    std::string guid;
    std::string type;
    std::string file;
    std::string shotGuid;
    bool opens;
  } cases[] = {
      {"longest file name", kBase, "Plain", std::string(259, 'f'), kBase, true},
      {"file name one byte over", kBase, "Plain", std::string(260, 'f'), kBase, false},
      {"longest image GUID", std::string(63, 'g'), "Plain", "a.hds", kBase, true},
      {"image GUID one byte over", std::string(64, 'g'), "Plain", "a.hds", kBase, false},
      {"type one byte over", kBase, "Plain" + std::string(59, ' ') + "x", "a.hds", kBase, false},
      {"type of 63 bytes", kBase, std::string(63, 't'), "a.hds", kBase, true},
      {"shot GUID one byte over", kBase, "Plain", "a.hds", std::string(64, 's'), false},
      {"trimmed file name fits", kBase, "Plain", "  " + std::string(259, 'f') + "\t", kBase, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cell_ = 0;
    Descriptor d = ChainDescriptor(1, {kBase});
    d.storages[0].images = {{c.guid, c.type, c.file}};
    d.shots = {{c.shotGuid, kNull}};
    Write(d.Xml());
    int32_t result = 0;
    auto disk = Read(Inner(), &result);
    EXPECT_EQ(result, c.opens ? 1 : 0);
    if (c.opens) {
      EXPECT_EQ(cell_, 0);
      continue;
    }
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
    // A refusal leaves nothing half loaded: the handle is closed and the lists are empty, even
    // where the text at fault comes after parts that were valid.
    EXPECT_EQ(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk->m_imageList.GetCount(), 0);
    EXPECT_EQ(disk->m_snapshotList.GetCount(), 0);
    EXPECT_TRUE(DescriptorClosed());
  }
}

// A long name is cut, unlike the texts of images and shots, which refuse the descriptor. Two
// limits apply: 259 bytes of UTF-8 and 255 units of UTF-16. With the four units of the extension
// and the zero, 255 units come to 260.
TEST_F(DescriptorReader, LongNamesAreCutAtACharacterBoundary) {
  const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string eAcute = "\xC3\xA9";
  // For the name of 200 two-byte characters the byte limit decides: 129 of them take 258 bytes and
  // one more would take 260. For the plain names of 256 and 400 letters it is the limit of 255
  // units.
  struct Case {
    std::string name;  // as it stands in the document
    std::string diskName;
  } cases[] = {
      {std::string(255, 'n'), std::string(255, 'n') + ".hdd"},
      {std::string(256, 'n'), std::string(255, 'n') + ".hdd"},
      {std::string(400, 'n'), std::string(255, 'n') + ".hdd"},
      // 259 bytes would end inside the 130th character.
      {[&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += eAcute;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += eAcute;
         return s + ".hdd";
       }()},
      // 255 units would end between the two halves of the last character.
      {std::string(254, 'n') + smile, std::string(254, 'n') + ".hdd"},
      {std::string(253, 'n') + smile, std::string(253, 'n') + smile + ".hdd"},
      {"  a&amp;b\t", "a&b.hdd"},
  };
  for (const Case& c : cases) {
    Descriptor d = ChainDescriptor(1, {kBase});
    d.name = c.name;
    Write(d.Xml());
    auto disk = ReadOk(Inner());
    EXPECT_EQ(FromWide(disk->m_diskName), c.diskName) << c.name.size();
  }
}

// An image file has to be a bare name within the bundle and may not be the descriptor itself, in
// any case of letters. A bad name does not refuse the descriptor; it costs the storage its image,
// or the chain a parent.
TEST_F(DescriptorReader, ImagePathsMustStayInsideTheBundle) {
  lumo_test::WriteFileText(dir_ / "victim.bin", "victim");
  // Relative, absolute and drive-relative paths, both kinds of separator, the two dot names, the
  // empty name and the descriptor's own name.
  const std::string outside[] = {
      "../victim.bin",
      (dir_ / "victim.bin").u8string(),
      "sub/x.hds",
      "sub\\x.hds",
      "C:victim.bin",
      "..",
      ".",
      "",
      "DiskDescriptor.xml",
      "diskdescriptor.XML",
  };
  for (const std::string& file : outside) {
    SCOPED_TRACE(file);
    // As the opened snapshot's image: the storage gets no image object.
    Descriptor d = ChainDescriptor(2, {kBase});
    d.storages[0].images[0].file = file;
    Write(d.Xml());
    {
      // An open disk lets no other opener write its descriptor, so this block ends the first disk
      // before the descriptor is written again.
      auto disk = ReadOk(Inner());
      auto images = Images(*disk);
      ASSERT_EQ(images.size(), 1u);
      // The first storage has the bad name, so the one image left is that of the second storage.
      EXPECT_EQ(images[0]->m_startSector, 4096u);
    }
    // As a parent's image: its record is passed over, so the parent is
    // missing and a read that falls through to it fails.
    d = ChainDescriptor(1, {kBase, kGuidA});
    d.storages[0].images[0].file = file;
    Write(d.Xml());
    // Only the size of the newest image is set, so it holds no data for sector 0 and the read has
    // to go to the parent.
    lumo_test::ExpandingImage top;
    top.totalSectors = 4096;
    lumo_test::WriteFileBytes(bundle_ / PieceName(kInner, 0, kGuidA), top.Build());
    auto disk = ReadOk(Inner());
    auto images = Images(*disk);
    ASSERT_EQ(images.size(), 1u);
    // The parent GUID comes from the chain, not from the image records. The disk therefore opens
    // as usual, and the missing parent shows at the first read that needs it.
    EXPECT_STREQ(images[0]->m_parentGuid, kBase);
    cell_ = 0;
    lumo_test::Bytes sector(512);
    EXPECT_EQ(disk->Read(0, sector.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(dir_ / "victim.bin"),
            lumo_test::Bytes({'v', 'i', 'c', 't', 'i', 'm'}));
}

// The descriptor is looked for in the directory of the path, and for both paths that is the
// temporary directory, which has none. Finding none leaves the error cell at 0, while a descriptor
// that is found but invalid sets ERR_OPEN_FAILED.
TEST_F(DescriptorReader, PathsThatFindNoDescriptor) {
  Write(ChainDescriptor(1, {kBase}).Xml());
  const WString paths[] = {
      ToWide(dir_ / "disk1.hdd.hds"),  // beside the bundle, not inside
      ToWide(bundle_),                 // the bundle directory itself
  };
  for (const WString& path : paths) {
    int32_t result = 1;
    auto disk = Read(path, &result);
    EXPECT_EQ(result, 0) << FromWide(path.c_str());
    EXPECT_EQ(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk->m_readOnly, 0);
  }
  EXPECT_EQ(cell_, 0);
}

TEST_F(DescriptorReader, InvalidDocumentsFailAndCloseTheDescriptor) {
  const std::string valid = ChainDescriptor(1, {kBase}).Xml();
  // Cuts out the element with all its content, so the rest of the document remains well formed and
  // the missing part is the one thing wrong with it.
  auto without = [&](const char* element) {
    std::string xml = valid;
    const size_t open = xml.find(std::string("<") + element + ">");
    const size_t close = xml.find(std::string("</") + element + ">");
    return xml.erase(open, close - open + std::strlen(element) + 3);
  };
  // The nested elements take the place of Padding inside Disk_Parameters, which adds two levels
  // above them: nested(96) reaches level 98 and nested(97) level 99.
  auto nested = [&](int depth) {
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += "<x>";
    for (int i = 0; i < depth; ++i) deep += "</x>";
    return Replace(valid, "<Padding>0</Padding>", deep);
  };
  struct Case {
    const char* what;
    std::string xml;
    bool opens;
  } cases[] = {
      {"empty file", "", false},
      {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", false},
      {"unbalanced", "<a><b></a>", false},
      {"cut short", valid.substr(0, valid.size() / 2), false},
      {"no Disk_Parameters", without("Disk_Parameters"), false},
      {"no StorageData", without("StorageData"), false},
      {"no Snapshots", without("Snapshots"), false},
      // With the root and Disk_Parameters: 99 and 98 levels.
      {"nesting past the parser's limit", nested(97), false},
      {"nesting within the limit", nested(96), true},
      {"trailing zero bytes", valid + std::string(4, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cell_ = 0;
    Write(c.xml);
    int32_t result = 0;
    auto disk = Read(Inner(), &result);
    EXPECT_EQ(result, c.opens ? 1 : 0);
    EXPECT_EQ(cell_, c.opens ? 0 : ERR_OPEN_FAILED);
    // The handle stays open exactly when the document is accepted; it is the same handle that the
    // open disk goes on holding.
    EXPECT_EQ(disk->m_hFile != INVALID_HANDLE_VALUE, c.opens);
    if (!c.opens) {
      EXPECT_TRUE(DescriptorClosed());
    }
  }
}

// The error cell gets the system's own code here, not ERR_OPEN_FAILED, which stands for a
// descriptor that could be read but was not valid.
TEST_F(DescriptorReader, DescriptorHeldByAnotherOpener) {
  Write(ChainDescriptor(1, {kBase}).Xml());
  // Share mode 0 turns away every other opener, and the handle has to stay open until Read has
  // returned.
  HANDLE held = CreateFileW(ToWide(DescriptorPath()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int32_t result = 1;
  auto disk = Read(Inner(), &result);
  CloseHandle(held);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(cell_, static_cast<int32_t>(ERROR_SHARING_VIOLATION));
  // Refused even for reading: the disk is read-only for good.
  EXPECT_EQ(disk->m_readOnly, 1);
  EXPECT_EQ(disk->m_hFile, INVALID_HANDLE_VALUE);
}

TEST_F(DescriptorReader, OpenDiskHoldsItsDescriptorSharedForReading) {
  Write(ChainDescriptor(1, {kBase}).Xml());
  auto disk = ReadOk(Inner());
  const WString path = ToWide(DescriptorPath());
  // Both openers below share reading and writing themselves, so whether they succeed depends on
  // what the disk's own handle allows: another reader, but no writer.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // Close has to release the descriptor at once, while the disk object still exists.
  disk->Close();
  EXPECT_TRUE(DescriptorClosed());
}

TEST_F(DescriptorReader, ReadOnlyDescriptorMakesAReadOnlyDiskOfWritableImages) {
  // Where the read-only mark does not stop a write, the descriptor would open for writing and the
  // disk would not become read-only.
  if (!lumo_test::ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files are writable here";
  Write(ChainDescriptor(1, {kBase}).Xml());
  lumo_test::SetReadOnly(DescriptorPath(), true);
  auto disk = ReadOk(Inner());
  // The read-only state belongs to the disk and comes from its descriptor. The image keeps its own
  // writable flag, and none of this counts as an error.
  EXPECT_EQ(disk->m_readOnly, 1);
  auto images = Images(*disk);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]->m_writable, 1);
  EXPECT_EQ(cell_, 0);
}

// A path naming DiskDescriptor.xml opens the bundle through it, and gives no
// disk when the descriptor is refused: the XML is never a disk of its own.
TEST_F(DescriptorReader, PathNamingTheDescriptorNeverOpensItAsAnImage) {
  Write(ChainDescriptor(1, {kBase}).Xml());
  {
    CLumoFile disk(ToWide(DescriptorPath()).c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk.m_totalSectors, 4096u);
    EXPECT_EQ(disk.m_imageList.GetCount(), 1);
  }
  // A storage whose image is the descriptor gets no image object.
  Descriptor d = ChainDescriptor(1, {kBase});
  d.storages[0].images[0].file = "DiskDescriptor.xml";
  Write(d.Xml());
  // The descriptor itself is valid, so the disk opens; it just has no image.
  EXPECT_TRUE(Images(*ReadOk(Inner())).empty());

  const std::string refused = "<not a descriptor";
  Write(refused);
  {
    // Read runs the descriptor strategy alone, while this constructor goes through the whole
    // opening. The test thus also covers what happens after the strategy has been refused, and the
    // write shows that nothing reaches the XML.
    CLumoFile disk(ToWide(DescriptorPath()).c_str(), nullptr, 0, 0, 0, nullptr);
    EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
    const lumo_test::Bytes zeros(512, 0);
    EXPECT_EQ(disk.Write(0, zeros.data(), 1), 0u);
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(DescriptorPath()),
            lumo_test::Bytes(refused.begin(), refused.end()));
}

// An image the descriptor records as Plain stays plain after a guest wrote
// an expanding header into its first sector, as the base of a chain too.
TEST_F(DescriptorReader, PlainRecordStaysPlainWhateverItsFirstBytes) {
  lumo_test::ExpandingImage header;
  header.totalSectors = 4096;
  lumo_test::Bytes sectors = lumo_test::Pattern(4, 0, 4096);
  const lumo_test::Bytes built = header.Build();
  // The first sector becomes a complete expanding header and the other sectors keep their pattern.
  // If the type were taken from the file's content, the read would follow that header and not
  // return the sectors as they lie in the file.
  std::copy(built.begin(), built.begin() + 512, sectors.begin());
  for (bool asParent : {false, true}) {
    SCOPED_TRACE(asParent ? "as a parent" : "opened");
    // The base is image 0 of the storage in both runs. With kGuidA above it, the base is opened as
    // a parent and the reads come to it through an expanding image that has only its size set.
    Descriptor d = ChainDescriptor(
        1, asParent ? std::vector<std::string>{kBase, kGuidA} : std::vector<std::string>{kBase});
    d.storages[0].images[0].type = "Plain";
    Write(d.Xml());
    lumo_test::WriteFileBytes(bundle_ / PieceName(kInner, 0, kBase), sectors);
    if (asParent) {
      lumo_test::ExpandingImage top;
      top.totalSectors = 4096;
      lumo_test::WriteFileBytes(bundle_ / PieceName(kInner, 0, kGuidA), top.Build());
    }
    CLumoFile disk(Inner().c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);
    lumo_test::Bytes got(4096 * 512);
    ASSERT_EQ(disk.Read(0, got.data(), 4096), 4096u);
    EXPECT_TRUE(got == sectors);
  }
  // Opening and reading must not have made the plain file longer.
  EXPECT_EQ(fs::file_size(bundle_ / PieceName(kInner, 0, kBase)), sectors.size());
}

// A snapshot that a Shot names as its parent opens read-only: writing there
// would change what the child reads for every block it does not hold. A
// Shot that closes a loop names no child.
TEST_F(DescriptorReader, SnapshotWithAChildOpensReadOnly) {
  // A child counts even when it is off the chain: kGuidC makes kGuidB read-only although the chain
  // runs through kGuidA. Two kinds of shot do not count: kGuidA naming itself as its parent, and
  // the base naming kGuidA, since the base is already an ancestor of kGuidA. In both cases kGuidA
  // stays writable.
  struct Case {
    const char* what;
    std::vector<DescriptorShot> shots;
    std::string opened;  // the image file named, by its snapshot
    bool readOnly;
  } cases[] = {
      {"newest", {{kBase, kNull}, {kGuidA, kBase}}, kGuidA, false},
      {"parent of the newest", {{kBase, kNull}, {kGuidA, kBase}}, kBase, true},
      {"off the chain, with a child",
       {{kBase, kNull}, {kGuidA, kBase}, {kGuidB, kBase}, {kGuidC, kGuidB}},
       kGuidB,
       true},
      {"only child of itself", {{kBase, kNull}, {kGuidA, kBase}, {kGuidA, kGuidA}}, kGuidA, false},
      {"child of its child", {{kBase, kNull}, {kGuidA, kBase}, {kBase, kGuidA}}, kGuidA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The storage has an image for all four snapshots, so the one opened is there whatever the
    // shots say.
    Descriptor d = ChainDescriptor(1, {kBase, kGuidA, kGuidB, kGuidC});
    d.shots = c.shots;
    Write(d.Xml());
    cell_ = 0;
    auto disk = ReadOk(InBundle(PieceName(kInner, 0, c.opened)));
    EXPECT_EQ(disk->m_readOnly, c.readOnly ? 1 : 0);
    if (c.readOnly) {
      const lumo_test::Bytes data(512, 7);
      // The write transfers no sectors and reports ERR_READ_ONLY, so the flag has an effect and is
      // not just information.
      EXPECT_EQ(disk->Write(0, data.data(), 1), 0u);
      EXPECT_EQ(cell_, ERR_READ_ONLY);
    }
  }
}

}  // namespace
