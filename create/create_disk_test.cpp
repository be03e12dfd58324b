// Creating disks: the files CreateDisk and CreateImageFile leave behind,
// read back byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "common/path.h"
#include "create/disk_creation.h"
#include "create/new_disk_layout.h"
#include "disk/lumo_file.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::TempDir;
using lumo_test::WString;
namespace fs = std::filesystem;

// The snapshot GUID that goes into each piece name here and that the image records must carry. It
// has to be the constant CreateImageFile uses, or ImageName would look for files that are never
// written.
const char* const kBase = lumo::kBaseSnapshotGuid;
// Handed to each CLumoFile built here. The bytes all differ, but no check below reads them back.
const uint8_t kUid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Builds the name a finished piece has in the directory, without the "~" that marks a staged one.
std::string ImageName(const std::string& inner, uint32_t index) {
  return lumo_test::PieceName(inner, index, kBase);
}

// Puts the value together byte by byte, so the result does not depend on the host's byte order.
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit an int. There is no bounds check: the caller must know that at + 4 bytes exist.
uint32_t Le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The low half comes first. The high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t Le64(const Bytes& b, size_t at) {
  return static_cast<uint64_t>(Le32(b, at)) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}
// An empty range counts as zero, so callers check the file's size as well. `from` must not lie
// past the end.
bool AllZeroFrom(const Bytes& b, size_t from) {
  return std::all_of(b.begin() + static_cast<ptrdiff_t>(from), b.end(),
                     [](uint8_t v) { return v == 0; });
}

// The progress callback has no context: it reports into these.
std::vector<uint32_t> g_seen;
size_t g_stopAtCall = 0;  // 1-based call that returns 0; 0 never stops
// The call is recorded before the comparison, so the vector's size is the 1-based number of the
// current call. It is at least 1 by then, which is why a g_stopAtCall of 0 never matches.
// Returning 0 makes the image writers end with kStopped.
int32_t Progress(uint32_t percent) {
  g_seen.push_back(percent);
  return g_seen.size() == g_stopAtCall ? 0 : 1;
}

class Creation : public ::testing::Test {
 protected:
  // The globals outlive a test, so what an earlier test recorded, or its stop request, must not
  // carry over.
  void SetUp() override {
    g_seen.clear();
    g_stopAtCall = 0;
  }
  fs::path Image(uint32_t index) const { return dir_ / ImageName("disk.hdd", index); }
  // Where a piece is built until the whole disk is done.
  fs::path Staged(uint32_t index) const { return dir_ / ("~" + ImageName("disk.hdd", index)); }
  size_t HdsFiles() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".hds") ++n;
    }
    return n;
  }

  // Must stay declared before inner_, whose initializer uses it: members are initialized in
  // declaration order.
  TempDir dir_;
  WString inner_ = dir_.Wide("disk.hdd");
};

// Sizes are in sectors and round up to a multiple of 2048. A split disk is then cut into pieces of
// 3989504 sectors with the rest in the last one: 3989505 rounds to 3991552, which is 3989504 +
// 2048, and 10485760 is 2 * 3989504 + 2506752. A size of 0 yields no piece at all.
TEST_F(Creation, SizesAndPieces) {
  struct Case {
    uint64_t requested;
    int32_t split;
    uint64_t rounded;
    std::vector<uint64_t> pieces;
  } cases[] = {
      {4194303, 0, 4194304, {4194304}},
      {1, 0, 2048, {2048}},
      {3989504, 1, 3989504, {3989504}},
      {3989505, 1, 3991552, {3989504, 2048}},
      {10485760, 1, 10485760, {3989504, 3989504, 2506752}},
      {10485760, 0, 10485760, {10485760}},
      {0, 1, 0, {}},
      {0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + (c.split ? " split" : " not split"));
    // A directory per case, so that the count of .hds files below does not include pieces of the
    // case before.
    TempDir dir;
    const fs::path inner = dir / "disk.hdd";
    g_seen.clear();
    CLumoFile disk(lumo_test::ToWide(inner).c_str(), nullptr, c.requested, 0, c.split, kUid);
    CDiskCreation(disk).CreateDisk(Progress);
    EXPECT_EQ(disk.m_totalSectors, c.rounded);
    EXPECT_EQ(disk.m_storageList.GetCount(), 0) << "the final close empties the list";
    EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(fs::exists(inner));
    EXPECT_EQ(fs::file_size(inner), 0u);
    // An expanding image asks the callback once, after its header and table, whatever its size, so
    // calls and pieces match in number.
    EXPECT_EQ(g_seen.size(), c.pieces.size());

    size_t hds = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".hds") ++hds;
    }
    EXPECT_EQ(hds, c.pieces.size());
    for (uint32_t i = 0; i < c.pieces.size(); ++i) {
      const Bytes header = lumo_test::ReadFileBytes(dir / ImageName("disk.hdd", i));
      // Keeps the reads below inside the buffer; the furthest one ends at byte 44.
      ASSERT_GE(header.size(), 64u);
      EXPECT_EQ(Le64(header, 36), c.pieces[i]) << "piece " << i;
      EXPECT_EQ(Le32(header, 32), c.pieces[i] / 2048) << "piece " << i;
      // Cylinders are sectors / 16 heads / sectors per track, rounded down, with 63 per track on a
      // split disk and 32 otherwise. A full split piece gives 3989504 / 16 / 63 = 3957.
      EXPECT_EQ(Le32(header, 24), c.pieces[i] / 16 / (c.split ? 63 : 32)) << "piece " << i;
    }
  }
}

// The data offset is the header and table rounded up to whole MiB, counted in sectors. At 4 bytes
// a block after the 64-byte header, 262128 blocks end exactly at 1048576 bytes, so the offset is
// 2048; one block more moves it to 4096. The last two cases sit on either side of the size where
// the magic changes.
TEST_F(Creation, ExpandingHeaders) {
  struct Case {
    uint64_t sectors;
    int32_t split;
    const char* magic;
    uint32_t cylinders;
    uint32_t dataOffset;
  } cases[] = {
      {4194304, 0, "WithoutFreeSpace", 8192, 2048},
      {3989504, 1, "WithoutFreeSpace", 3957, 2048},
      {262128ull * 2048, 0, "WithoutFreeSpace", 1048512, 2048},
      {262129ull * 2048, 0, "WithoutFreeSpace", 1048516, 4096},
      {4292870144ull, 0, "WithoutFreeSpace", 8384512, 16384},
      {4292872192ull, 0, "WithouFreSpacExt", 8384516, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    TempDir dir;
    g_seen.clear();
    CLumoFile disk(dir.Wide("disk.hdd").c_str(), nullptr, c.sectors, 0, c.split, kUid);
    ASSERT_EQ(CDiskCreation(disk).CreateImageFile(0, c.sectors, Progress), 1);

    // Under its staged name: only the disk's creation moves it into place.
    const Bytes file = lumo_test::ReadFileBytes(dir / ("~" + ImageName("disk.hdd", 0)));
    // A new expanding image ends where its data would begin: no block is allocated yet.
    ASSERT_EQ(file.size(), uint64_t{c.dataOffset} * 512);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 16), c.magic);
    EXPECT_EQ(Le32(file, 16), 2u);   // version
    EXPECT_EQ(Le32(file, 20), 16u);  // heads
    EXPECT_EQ(Le32(file, 24), c.cylinders);
    EXPECT_EQ(Le32(file, 28), 2048u);
    EXPECT_EQ(Le32(file, 32), c.sectors / 2048);
    EXPECT_EQ(Le64(file, 36), c.sectors);
    EXPECT_EQ(std::string(file.begin() + 44, file.begin() + 48), "pd22");
    EXPECT_EQ(Le32(file, 48), c.dataOffset);
    EXPECT_EQ(Le32(file, 52), 1u);  // empty
    EXPECT_EQ(Le64(file, 56), 0u);
    EXPECT_TRUE(AllZeroFrom(file, 64)) << "table and padding are zero";
    // The callback runs before the piece is added to m_createdSectors, so a lone piece reports 0 *
    // 100 / total + 1 = 1.
    EXPECT_EQ(g_seen, std::vector<uint32_t>{1});
    EXPECT_EQ(disk.m_createdSectors, c.sectors);
  }
}

// Checks the limits at their exact edges: 1073479664 blocks need 4 * 1073479664 + 64 bytes, which
// is exactly 4095 MiB or 8386560 sectors. One more block would round the area up to 4 GiB.
TEST(NewDiskLayout, TablesBeyondTheFormatAreRefused) {
  uint8_t header[64];
  // The largest table whose area still fits the header's 32-bit fields.
  ASSERT_TRUE(lumo::BuildExpandingHeader(1073479664ull * 2048, false, header));
  EXPECT_EQ(header[48] | header[49] << 8 | header[50] << 16 | header[51] << 24, 8386560);
  EXPECT_FALSE(lumo::BuildExpandingHeader(1073479665ull * 2048, false, header));
  // 2^32 blocks do not fit the 32-bit block count either.
  EXPECT_FALSE(lumo::BuildExpandingHeader((1ull << 32) * 2048, false, header));

  uint64_t rounded = 0;
  uint32_t pieces = 0;
  // The next multiple of 2048 would be 2^64, which wraps. UINT64_MAX - 2047 is itself a multiple,
  // the largest there is, and so comes back unchanged.
  EXPECT_FALSE(lumo::RoundDiskSize(UINT64_MAX - 100, &rounded));
  ASSERT_TRUE(lumo::RoundDiskSize(UINT64_MAX - 2047, &rounded));
  EXPECT_EQ(rounded, UINT64_MAX - 2047);
  // Split into pieces of 3989504 sectors, this size needs about 4.6 * 10^12 of them, far beyond a
  // 32-bit count. Unsplit, it is one piece whatever its size.
  EXPECT_FALSE(lumo::CountPieces(rounded, true, &pieces));
  EXPECT_TRUE(lumo::CountPieces(rounded, false, &pieces));
  EXPECT_EQ(pieces, 1u);

  EXPECT_EQ(lumo::MaxNewDiskSectors(false, false), 1073479664ull * 2048);
  EXPECT_EQ(lumo::MaxNewDiskSectors(false, true), 4294967295ull * 3989504);
  // 2^54 sectors of 512 bytes are 2^63 bytes, one more than a signed 64-bit file offset can
  // express, so the limit is the multiple of 2048 just below.
  EXPECT_EQ(lumo::MaxNewDiskSectors(true, false), (1ull << 54) - 2048);
}

// What creation writes: every sector of a plain disk, one table area per
// expanding piece.
TEST(NewDiskLayout, BytesCreationWrites) {
  constexpr uint64_t kMiB = 1048576;
  struct Case {
    uint64_t sectors;
    bool plain;
    bool split;
    uint64_t bytes;
  } cases[] = {
      {6144, true, false, 3 * kMiB},
      {10485760, true, true, 10485760ull * 512},
      {4194304, false, false, kMiB},
      {10485760, false, true, 3 * kMiB},           // three pieces
      {262129ull * 2048, false, false, 2 * kMiB},  // the table passes 1 MiB
      {1073479664ull * 2048, false, false, 4095 * kMiB},
      {0, false, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lumo::NewDiskBytes(c.sectors, c.plain, c.split), c.bytes)
        << c.sectors << (c.plain ? " plain" : " expanding") << (c.split ? " split" : "");
  }
}

// What would only fail after the images were written is refused before
// anything is created, with a code that says why.
TEST_F(Creation, RefusedBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::string inner;
    uint64_t sectors;
    int32_t plain;
    int32_t split;
    int32_t code;
  } cases[] = {
      // Rounding would wrap to an empty disk.
      {"size that does not round", "disk.hdd", UINT64_MAX, 0, 0, ERROR_FILE_TOO_LARGE},
      {"more pieces than the count holds", "disk.hdd", UINT64_MAX - 2047, 0, 1,
       ERROR_FILE_TOO_LARGE},
      {"more than 2^32 pieces", "disk.hdd", 4294967295ull * 3989504 + 1, 0, 1,
       ERROR_FILE_TOO_LARGE},
      {"a table area of 4 GiB or more", "disk.hdd", 1073479664ull * 2048 + 1, 0, 0,
       ERROR_FILE_TOO_LARGE},
      {"plain bytes beyond a file offset", "disk.hdd", 1ull << 54, 1, 0, ERROR_FILE_TOO_LARGE},
      // No Name could be made for the descriptor.
      {"inner file without an extension", "mydisk", 2048, 0, 0, ERROR_INVALID_NAME},
  };
  // The cases can share one directory because a refusal must leave it empty, even of the inner
  // file. Several sizes are a single sector over a limit: 4294967295 * 3989504 + 1 rounds into one
  // more piece, the 2^32nd.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    CLumoFile disk(dir_.Wide(c.inner).c_str(), nullptr, c.sectors, c.plain, c.split, kUid);
    EXPECT_EQ(CDiskCreation(disk).CreateDisk(Progress), 0);
    EXPECT_EQ(cell, c.code);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_TRUE(g_seen.empty());
  }
}

// 6144 sectors are three chunks of 2048. Each call reports the share written before its chunk,
// plus one: 0 + 1, 33 + 1 and 66 + 1. The last call therefore does not reach 100.
TEST_F(Creation, PlainImageIsWrittenInChunksOfZeros) {
  CLumoFile disk(inner_.c_str(), nullptr, 6144, 1, 0, kUid);
  CDiskCreation(disk).CreateDisk(Progress);
  EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 34, 67}));
  const Bytes file = lumo_test::ReadFileBytes(Image(0));
  EXPECT_EQ(file.size(), 3145728u);
  EXPECT_TRUE(AllZeroFrom(file, 0));
}

// m_createdSectors carries on from piece to piece, so the values are 1, 39 and 77 instead of
// starting again at 1.
TEST_F(Creation, PercentagesRiseOverTheWholeSplitDisk) {
  CLumoFile disk(inner_.c_str(), nullptr, 10485760, 0, 1, kUid);
  CDiskCreation(disk).CreateDisk(Progress);
  // Each piece reports the share of the disk written before it.
  EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 3989504ull * 100 / 10485760 + 1,
                                           7979008ull * 100 / 10485760 + 1}));
}

// Calls CreateImageFile directly, because CreateDisk ends by emptying the list checked here. The
// two CDiskCreation objects work as one creation since the running position and the records live
// in the disk. The second piece reports 99 + 1 = 100.
TEST_F(Creation, StorageRecordsOfASplitDisk) {
  CLumoFile disk(inner_.c_str(), nullptr, 3991552, 0, 1, kUid);
  ASSERT_EQ(CDiskCreation(disk).CreateImageFile(0, 3989504, Progress), 1);
  ASSERT_EQ(CDiskCreation(disk).CreateImageFile(1, 2048, Progress), 1);
  EXPECT_EQ(g_seen, (std::vector<uint32_t>{1, 3989504ull * 100 / 3991552 + 1}));
  ASSERT_EQ(disk.m_storageList.GetCount(), 2);
  // A record's start is the value of m_createdSectors when its piece is begun, so the pieces must
  // be made in order.
  const uint64_t starts[] = {0, 3989504};
  const uint64_t extents[] = {3989504, 2048};
  for (int32_t i = 0; i < 2; ++i) {
    tag_ParallelsDiskStorageData storage;
    disk.m_storageList.GetAt(i, &storage);
    EXPECT_EQ(storage.start, starts[i]);
    EXPECT_EQ(storage.extent, extents[i]) << "a length, not an end";
    EXPECT_EQ(storage.blockSize, 2048);
    // The image list belongs to the storage record; the test only looks into it and must not free
    // it.
    ASSERT_NE(storage.images, nullptr);
    ASSERT_EQ(storage.images->GetCount(), 1);
    tag_ParallelsDiskImageInfo image;
    storage.images->GetAt(0, &image);
    EXPECT_STREQ(image.guid, kBase);
    EXPECT_EQ(image.type, 32);
    EXPECT_STREQ(image.fileName, ImageName("disk.hdd", static_cast<uint32_t>(i)).c_str());
    // Zero-filled behind the texts.
    EXPECT_TRUE(std::all_of(image.fileName + std::strlen(image.fileName),
                            image.fileName + sizeof image.fileName, [](char v) { return v == 0; }));
  }
  EXPECT_EQ(disk.m_createdSectors, 3991552u);
}

TEST_F(Creation, StopAtTheFirstCallLeavesNoImage) {
  // Covers both writers, the expanding one for 0 and the plain one for 1. Both write before they
  // ask, so bytes are already on disk when the stop arrives and the partial file has to be
  // removed.
  for (int32_t preallocate : {0, 1}) {
    SCOPED_TRACE(preallocate);
    // Needed on each pass: g_stopAtCall is compared with the number of recorded calls, and a
    // leftover entry would make the first call count as the second.
    g_seen.clear();
    g_stopAtCall = 1;
    CLumoFile disk(inner_.c_str(), nullptr, 4096, preallocate, 0, kUid);
    EXPECT_EQ(CDiskCreation(disk).CreateDisk(Progress), 0);
    EXPECT_EQ(g_seen.size(), 1u);
    EXPECT_FALSE(fs::exists(Image(0)));
    EXPECT_FALSE(fs::exists(dir_ / "DiskDescriptor.xml"));
    EXPECT_EQ(fs::file_size(dir_ / "disk.hdd"), 0u);
  }
}

// Pieces are built under staged names and moved into place only once all
// are done: a creation stopped part way leaves no piece that a series could
// open as a smaller disk, only the empty inner file.
TEST_F(Creation, StopDuringTheSecondPieceLeavesNoPiece) {
  // The disk has three pieces with one call each, so the stop comes when the first piece is
  // complete and the second has its header and table written.
  g_stopAtCall = 2;
  CLumoFile disk(inner_.c_str(), nullptr, 10485760, 0, 1, kUid);
  EXPECT_EQ(CDiskCreation(disk).CreateDisk(Progress), 0);
  EXPECT_EQ(g_seen.size(), 2u) << "no third piece is begun";
  EXPECT_EQ(disk.m_storageList.GetCount(), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  // Comparing the whole listing also catches a piece left behind under its staged name. With one
  // expected entry, the order of the directory iteration does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"disk.hdd"});
  EXPECT_EQ(fs::file_size(dir_ / "disk.hdd"), 0u);
}

TEST_F(Creation, MissingDirectoryCreatesNothing) {
  const fs::path missing = dir_ / "absent" / "disk.hdd";
  CLumoFile disk(lumo_test::ToWide(missing).c_str(), nullptr, 4096, 0, 0, kUid);
  EXPECT_EQ(CDiskCreation(disk).CreateDisk(Progress), 0);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(g_seen.empty());
}

TEST_F(Creation, ExistingFilesAreReplaced) {
  // Longer than the 1 MiB image that replaces it and filled with nonzero bytes, so that a file
  // overwritten without being cut would show in both its size and its contents.
  lumo_test::WriteFileBytes(Image(0), Bytes(3 * 1048576, 0xAA));
  lumo_test::WriteFileBytes(dir_ / "disk.hdd", Bytes(4096, 0x55));
  CLumoFile disk(inner_.c_str(), nullptr, 2048, 0, 0, kUid);
  CDiskCreation(disk).CreateDisk(Progress);
  const Bytes image = lumo_test::ReadFileBytes(Image(0));
  EXPECT_EQ(image.size(), 1048576u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 16), "WithoutFreeSpace");
  EXPECT_TRUE(AllZeroFrom(image, 64));
  EXPECT_EQ(fs::file_size(dir_ / "disk.hdd"), 0u);
}

TEST_F(Creation, InnerFileIsReleasedAfterwards) {
  CLumoFile disk(inner_.c_str(), nullptr, 2048, 0, 0, kUid);
  // Also covers creation without a callback, which the image writers allow.
  CDiskCreation(disk).CreateDisk(nullptr);
  // Sharing only reads makes this open fail while another handle with write access exists. `disk`
  // is still alive here, so it is CreateDisk, not the destructor, that must have closed the file.
  HANDLE h = CreateFileW(inner_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  // The image was closed too: it can be replaced at once.
  h = CreateFileW(lumo_test::ToWide(Image(0)).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(Creation, ImageThatCannotBeCreatedReportsTheSystemCode) {
  // A directory in the staged image's place: no file can be created there,
  // and the directory is not removed either.
  fs::create_directory(Staged(0));
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  CLumoFile disk(inner_.c_str(), nullptr, 2048, 0, 0, kUid);
  // The open fails before the storage record is appended and before the callback is asked, hence
  // the empty list and no calls. The cleanup still tries to delete the staged name, which does
  // nothing to a directory.
  EXPECT_EQ(CDiskCreation(disk).CreateImageFile(0, 2048, Progress), 0);
  EXPECT_EQ(cell, 5) << "ERROR_ACCESS_DENIED";
  EXPECT_EQ(disk.m_storageList.GetCount(), 0);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_TRUE(fs::is_directory(Staged(0)));
}

// A directory where the image itself goes cannot be replaced: the creation
// is refused before anything is made.
TEST_F(Creation, DirectoryInAPiecesPlaceRefusesTheDisk) {
  fs::create_directory(Image(0));
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  CLumoFile disk(inner_.c_str(), nullptr, 2048, 0, 0, kUid);
  EXPECT_EQ(CDiskCreation(disk).CreateDisk(Progress), 0);
  EXPECT_EQ(cell, 5) << "ERROR_ACCESS_DENIED";
  EXPECT_TRUE(g_seen.empty());
  EXPECT_TRUE(fs::is_directory(Image(0)));
  // The inner file is missing too, so the check on the piece's place comes before the first file
  // is made.
  EXPECT_FALSE(fs::exists(dir_ / "disk.hdd"));
}

// Names that no record could hold truly are refused before a file exists
// under them: nothing is created, recorded, or stored in the error cell.
TEST_F(Creation, UnrecordableImageNamesAreRefused) {
  std::string accented;
  // With ".hdd" and the 45 characters of index, GUID and extension, the name is 169 UTF-16 units
  // but 289 bytes of UTF-8, so it is the byte count that refuses it.
  for (int i = 0; i < 120; ++i) accented += "\xC3\xA9";  // 240 bytes of UTF-8
  WString lone = dir_.Wide("disk");
  lone.push_back(static_cast<WCHAR>(0xD800));  // converts to U+FFFD, another name
  lone += lumo_test::ToWide(std::string(".hdd"));
  // Padded to 20 units short of the path buffer, while the piece suffix needs 45, so formatting
  // the name fails instead of cutting it.
  WString tooLong = dir_.Wide("");
  while (tooLong.size() < lumo::kPathUnits - 20) tooLong.push_back(static_cast<WCHAR>(u'x'));
  struct Case {
    const char* what;
    WString path;
  } cases[] = {
      {"fileName over 259 bytes", dir_.Wide(accented + ".hdd")},
      {"unpaired surrogate", lone},
      {"path buffer overflow", tooLong},
  };
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLumoFile disk(c.path.c_str(), nullptr, 2048, 0, 0, kUid);
    // Each of these refusals returns before the image file object exists, so there is no system
    // error to store and no file of that name is touched.
    EXPECT_EQ(CDiskCreation(disk).CreateImageFile(0, 2048, Progress), 0);
    EXPECT_EQ(disk.m_storageList.GetCount(), 0);
  }
  EXPECT_EQ(cell, 0);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
