/*
 * Checks how image headers are recognised, probed and decoded, mostly with files built in a
 * temporary folder. The first two tests call the format functions directly. The HeaderDecoding
 * tests set an image up with MakeImage, let Open, ReadBlocks or WriteBlocks take in the header and
 * table, and then look at the image kind, the m_header copy, the data or the error cell. Files
 * come from ExpandingImage::Build and are patched afterwards where the header has to disagree with
 * the layout. The fixture's cell_ is shared by the rounds of a loop, so loops that check it clear
 * it first.
 */
#include "image/image_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/little_endian.h"
#include "image/image_file.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

TEST(IsImageHeader, OnlyTheTwoMagicsByteForByte) {
  struct Case {
    const char* text;
    bool expanding;
  } cases[] = {
      {"WithoutFreeSpace", true},
      {"WithouFreSpacExt", true},
      {"WithoutFreespace", false},
      {"withoutFreeSpace", false},
      {"WithouFreSpacext", false},
      {"WithoutFreeSpacX", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The buffer is exactly as long as a magic, so the comparison has to stay within 16 bytes and
    // cannot count on a terminator.
    uint8_t header[16] = {};
    std::memcpy(header, c.text, std::strlen(c.text));
    EXPECT_EQ(lumo::IsImageHeader(header), c.expanding) << c.text;
  }
  EXPECT_FALSE(lumo::IsImageHeader(nullptr));
}

TEST(ProbeImageFile, ReportsHeaderAndSizeByKind) {
  TempDir dir;
  { std::ofstream plain(dir / "plain.hds", std::ios::binary); }
  // Resizing gives the file its 10 MiB length without writing data; its header then reads as
  // zeros, which match neither magic.
  fs::resize_file(dir / "plain.hds", 10485760);
  ExpandingImage layout;
  layout.totalSectors = 0x500000800ull;  // the high half survives probing
  layout.batEntries = 4;
  WriteFileBytes(dir / "exp.hds", layout.Build());
  WriteFileBytes(dir / "short.hds", Bytes{'W', 'i', 't', 'h'});

  uint8_t header[64];
  uint64_t size = 99;
  ASSERT_TRUE(lumo::ProbeImageFile(dir.Wide("plain.hds").c_str(), header, &size));
  EXPECT_EQ(size, 10485760u);
  EXPECT_FALSE(lumo::IsImageHeader(header));

  // `size` still holds 10485760 from the plain file, so the 0 shows that probing an expanding
  // image really writes it.
  ASSERT_TRUE(lumo::ProbeImageFile(dir.Wide("exp.hds").c_str(), header, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(lumo::IsImageHeader(header));
  EXPECT_EQ(lumo::LoadLe64(header + lumo::kOffTotalSectors), 0x500000800ull);

  // The buffer still holds the expanding image's magic, so a zero at index 4 shows that bytes past
  // the end of the 4-byte file are cleared, not left over.
  ASSERT_TRUE(lumo::ProbeImageFile(dir.Wide("short.hds").c_str(), header, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(header[3], 'h');
  EXPECT_EQ(header[4], 0);
  EXPECT_EQ(header[63], 0);

  // 0x5A and 7 are markers that a failed probe has to leave alone.
  uint8_t untouched[64];
  std::memset(untouched, 0x5A, sizeof untouched);
  size = 7;
  EXPECT_FALSE(lumo::ProbeImageFile(dir.Wide("missing.hds").c_str(), untouched, &size));
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(untouched[0], 0x5A);
  EXPECT_FALSE(lumo::ProbeImageFile(nullptr, untouched, &size));
  EXPECT_FALSE(lumo::ProbeImageFile(dir.Wide("exp.hds").c_str(), nullptr, &size));
}

// Opening decides the kind, refuses what it must, and fixes up its copy.
struct HeaderCase {
  const char* name;
  std::string magic;
  uint32_t version;
  uint64_t extensionOffset;
  uint32_t batEntries;
  // 0 puts the zero-offset fix-up to the test; the cases with -1 check no data offset.
  int64_t headerDataOffset;
  uint64_t totalSectors;
  bool opens;
  int32_t type;
  uint32_t dataOffsetAfter;  // checked when non-zero
  uint64_t totalAfter;       // checked when non-zero
};

using HeaderDecoding = ImageTest;

TEST_F(HeaderDecoding, CasesByMagicVersionExtensionAndFixUps) {
  const std::string ext = "WithouFreSpacExt";
  const std::string old = "WithoutFreeSpace";
  const HeaderCase cases[] = {
      {"old magic", old, 2, 0, 4, -1, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"ext magic", ext, 2, 0, 4, -1, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"one letter case", "WithoutFreeSpacE", 2, 0, 4, -1, 8192, true, IMAGE_PLAIN, 0, 0},
      {"one byte", "WithouFreSpacEx_", 2, 0, 4, -1, 8192, true, IMAGE_PLAIN, 0, 0},
      {"version 0", old, 0, 0, 4, -1, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"version 1", ext, 1, 0, 4, -1, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"version 3", old, 3, 0, 4, -1, 8192, false, 0, 0, 0},
      {"plain ignores version", "NotAnImageHeader", 3, 0, 4, -1, 8192, true, IMAGE_PLAIN, 0, 0},
      {"extension with ext", ext, 2, 1, 4, -1, 8192, false, 0, 0, 0},
      {"extension with old", old, 2, 1, 4, -1, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"data offset 100 entries", old, 2, 0, 100, 0, 8192, true, IMAGE_COMPRESSED, 1, 0},
      {"data offset 200 entries", old, 2, 0, 200, 0, 8192, true, IMAGE_COMPRESSED, 2, 0},
      {"data offset kept with ext", ext, 2, 0, 200, 0, 8192, true, IMAGE_COMPRESSED, 0, 0},
      {"high half cleared", old, 2, 0, 4, -1, 0x700002000ull, true, IMAGE_COMPRESSED, 0, 0x2000},
      {"high half kept with ext", ext, 2, 0, 4, -1, 0x700002000ull, true, IMAGE_COMPRESSED, 0,
       0x700002000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ExpandingImage layout;
    layout.magic = c.magic;
    layout.version = c.version;
    layout.extensionOffset = c.extensionOffset;
    layout.batEntries = c.batEntries;
    layout.headerDataOffset = c.headerDataOffset;
    layout.totalSectors = c.totalSectors;
    WriteFileBytes(dir / "i.hds", layout.Build());
    cell_ = 0;
    auto image = MakeImage(dir.Wide("i.hds"), 8192);
    EXPECT_EQ(image->Open(), c.opens);
    // A refused open must report through the cell, and a successful one, plain files included,
    // must leave it at 0.
    EXPECT_EQ(cell_, c.opens ? 0 : ERR_OPEN_FAILED);
    if (!c.opens) continue;
    EXPECT_EQ(image->m_imageType, c.type);
    // The filled-in offset is the number of sectors that cover header and table: 100 entries end
    // at 64 + 400 = 464 bytes, so 1 sector; 200 entries end at 64 + 800 = 864 bytes, so 2.
    if (c.dataOffsetAfter != 0) {
      EXPECT_EQ(lumo::LoadLe32(image->m_header + lumo::kOffDataOffset), c.dataOffsetAfter);
    }
    // A 0 in dataOffsetAfter means "not checked", so the case where a stored 0 must stay 0 needs
    // this condition of its own.
    if (c.headerDataOffset == 0 && c.dataOffsetAfter == 0) {
      EXPECT_EQ(lumo::LoadLe32(image->m_header + lumo::kOffDataOffset), 0u);
    }
    if (c.totalAfter != 0) {
      EXPECT_EQ(lumo::LoadLe64(image->m_header + lumo::kOffTotalSectors), c.totalAfter);
    }
  }
}

TEST_F(HeaderDecoding, FileShorterThanTheMagicIsPlain) {
  TempDir dir;
  // These seven letters begin a magic, but the rest of the header reads as zeros, so the
  // comparison fails and the file counts as plain instead of being refused.
  WriteFileBytes(dir / "s.hds", Bytes{'W', 'i', 't', 'h', 'o', 'u', 't'});
  auto image = MakeImage(dir.Wide("s.hds"), 1);
  ASSERT_TRUE(image->Open());
  EXPECT_EQ(image->m_imageType, IMAGE_PLAIN);
}

// Entry 2048 in sector units and entry 1 in block units both place the
// block at byte 1048576.
TEST_F(HeaderDecoding, TableUnitFollowsTheMagic) {
  for (const std::string magic : {"WithoutFreeSpace", "WithouFreSpacExt"}) {
    SCOPED_TRACE(magic);
    TempDir dir;
    ExpandingImage layout;
    layout.magic = magic;
    layout.totalSectors = 2048;
    Bytes file = layout.Build();
    // The pattern is appended to the file, so the built part must end exactly where both entry
    // values point.
    ASSERT_EQ(file.size(), 1048576u);
    const Bytes data = Pattern(9, 0, 2048);
    file.insert(file.end(), data.begin(), data.end());
    lumo::StoreLe32(file.data() + 64, magic == "WithoutFreeSpace" ? 2048 : 1);
    WriteFileBytes(dir / "i.hds", file);
    auto image = MakeImage(dir.Wide("i.hds"), 2048);
    Bytes got(2048 * 512);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 2048), 2048u);
    EXPECT_EQ(got, data);
  }
}

TEST_F(HeaderDecoding, EmptyTableHoldsNoBlock) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 0;
  WriteFileBytes(dir / "i.hds", layout.Build());
  auto image = MakeImage(dir.Wide("i.hds"), 2048);
  Bytes got(512);
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  // A failed open would also give 0 sectors, but it would store ERR_OPEN_FAILED; the clean cell
  // shows that the image opened and only the transfers were turned down.
  EXPECT_EQ(cell_, 0);
}

// Images made by other tools may use smaller blocks: the header's own
// sectorsPerBlock wins over the set-up size; 0 falls back to it.
TEST_F(HeaderDecoding, BlockSizeComesFromTheHeader) {
  // The last two cases straddle the block size limit: 524288 * 512 is exactly 256 MiB and opens,
  // one sector more is refused. With 0 in both places there is no block size to use.
  struct Case {
    uint32_t headerBlock;
    uint32_t setupBlock;
    bool opens;
  } cases[] = {{128, 2048, true},
               {0, 256, true},
               {0, 0, false},
               {524288, 2048, true},
               {524289, 2048, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerBlock) + "/" + std::to_string(c.setupBlock));
    const uint32_t block = c.headerBlock != 0 ? c.headerBlock : c.setupBlock;
    for (const std::string magic : {"WithoutFreeSpace", "WithouFreSpacExt"}) {
      TempDir dir;
      ExpandingImage layout;
      layout.magic = magic;
      layout.sectorsPerBlock = block == 0 ? 2048 : block;
      layout.totalSectors = 4ull * layout.sectorsPerBlock;
      // Only blocks of up to 4096 sectors get data and are read back; for larger ones the open
      // alone is tested, which avoids moving 256 MiB.
      if (block != 0 && block <= 4096) layout.blocks = {{2, Pattern(11, 2ull * block, block)}};
      Bytes file = layout.Build();
      // The file is laid out with the size in effect and the field is overwritten afterwards, so a
      // header that says 0 still goes with a block placed for the set-up size.
      lumo::StoreLe32(file.data() + lumo::kOffSectorsPerBlock, c.headerBlock);
      WriteFileBytes(dir / "i.hds", file);
      cell_ = 0;
      auto image = MakeImage(dir.Wide("i.hds"), layout.totalSectors, "", {}, {}, c.setupBlock);
      EXPECT_EQ(image->Open(), c.opens) << magic;
      EXPECT_EQ(cell_, c.opens ? 0 : ERR_OPEN_FAILED);
      if (!c.opens || block > 4096) continue;
      Bytes got(static_cast<size_t>(block + 2) * 512);
      // The read starts one sector before block 2 and ends one after it, so a wrong block size
      // would shift the data. With 128-sector blocks it covers 130 sectors from sector 255, and
      // the holes on both sides read as zeros.
      ASSERT_EQ(image->ReadBlocks(2ull * block - 1, got.data(), block + 2), block + 2) << magic;
      Bytes expected = Zeros(1);
      const Bytes data = Pattern(11, 2ull * block, block);
      expected.insert(expected.end(), data.begin(), data.end());
      expected.resize(got.size(), 0);
      EXPECT_EQ(got, expected) << magic;
    }
  }
}

// A table that the file cannot hold fails the open without asking for the
// memory; so does one that cannot be read fully.
TEST_F(HeaderDecoding, TableLongerThanTheFileFailsCleanly) {
  // 0x40000000 entries take 4294967296 bytes, the first table size that does not fit 32 bits. 300
  // entries are the near miss: their table ends at byte 1264.
  for (const uint32_t entries : {0xFFFFFFFFu, 0x40000000u, 300u}) {
    SCOPED_TRACE(entries);
    TempDir dir;
    ExpandingImage layout;
    layout.batEntries = 4;
    layout.totalSectors = 4 * 2048;
    Bytes file = layout.Build();
    lumo::StoreLe32(file.data() + lumo::kOffBatEntries, entries);
    // The file is cut to 1260 bytes, room for 299 entries, so the last of 300 is missing.
    file.resize(64 + 4 * 299);
    WriteFileBytes(dir / "i.hds", file);
    cell_ = 0;
    auto image = MakeImage(dir.Wide("i.hds"), 4 * 2048);
    Bytes got(512);
    // No Open call is needed, since ReadBlocks opens the image itself and turns the refusal into 0
    // sectors.
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  }
}

}  // namespace
}  // namespace lumo_test
