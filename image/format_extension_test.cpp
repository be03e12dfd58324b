/*
 * Checks how a format extension is built, parsed, placed and kept or dropped. The first tests stay
 * in memory: BuildFormatExtension makes a cluster, some bytes are changed, and
 * ParseFormatExtension has to name the fault. The next ones write a crafted file and go through
 * Load, which reads the header, the block table and then the extension, each step using the one
 * before. The ExtensionImage tests drive a whole image object, which judges the extension when its
 * first read or write opens the file and changes it at the first write, so they compare file bytes
 * around those calls.
 */
#include "image/format_extension.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/md5.h"
#include "image/extension_test_support.h"
#include "image/image_file.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

// One block of the test images, 2048 sectors of 512 bytes, is 1 MiB. An extension cluster and a
// bitmap cluster have this size too, so the same number serves the block table, the builder and
// DirtyRuns.
constexpr uint64_t kCluster = 1 << 20;
constexpr uint64_t kForeign = 0x1122334455667788ull;

// The extension of the image file at `path`, loaded as an open image would.
lumo::LoadedExtension Load(const fs::path& path) {
  // The checks below are EXPECT, because ASSERT can only be used in a function that returns void.
  // After a failed step the later ones still run, so the first failure reported is the one to look
  // at.
  lumo::LoadedExtension loaded;
  lumo::ScopedHandle file(lumo::OpenExistingFileForReading(ToWide(path).c_str()));
  uint8_t header[lumo::kHeaderSize];
  EXPECT_TRUE(lumo::ReadHeader(file.get(), header));
  uint8_t decoded[lumo::kHeaderSize];
  // The decoder works on a copy, so LoadFormatExtension below gets the header exactly as the file
  // holds it.
  std::memcpy(decoded, header, sizeof decoded);
  lumo::ExpandingLayout layout;
  // The final true accepts an extension under either header magic, as AcceptExtensionsForReading
  // does for an image. The block table can only be loaded once this call has filled the layout.
  EXPECT_TRUE(lumo::DecodeExpandingHeader(decoded, 512, 2048, &layout, true));
  lumo::BlockTable table;
  EXPECT_TRUE(lumo::LoadBlockTable(file.get(), layout, kCluster, 512,
                                   lumo::LoadLe32(decoded + lumo::kOffDataOffset), &table));
  EXPECT_TRUE(lumo::LoadFormatExtension(file.get(), header, table, &loaded));
  return loaded;
}

TEST(FormatExtension, BuildsAndDecodesBitmapsAndForeignFeatures) {
  lumo::DirtyBitmap bitmap;
  bitmap.sectors = 32768;
  std::memset(bitmap.id, 0xAB, sizeof bitmap.id);
  bitmap.granularity = 128;
  // One table entry is enough: 32768 sectors at 128 sectors a bit make 256 bits, or 32 bytes, far
  // less than one cluster. The section data is then 32 fixed bytes plus one 8-byte entry, the 40
  // checked below.
  bitmap.l1 = {lumo::kBitmapAllOne};
  const std::vector<lumo::FeatureSection> sections = {
      lumo::DirtyBitmapSection(bitmap), ForeignFeature(kForeign, lumo::kFeatureTransit)};
  const std::vector<uint8_t> cluster = lumo::BuildFormatExtension(sections, kCluster);
  ASSERT_EQ(cluster.size(), kCluster);
  // Literal numbers are compared here rather than the library's constants, so a changed constant
  // cannot pass by agreeing with itself in both builder and parser.
  EXPECT_EQ(lumo::LoadLe64(cluster.data()), 0xAB234CEF23DCEA87ull);
  // The first section starts right after magic and checksum; its data, 40
  // bytes, is followed by the foreign section at 24 + 24 + 40.
  EXPECT_EQ(lumo::LoadLe64(cluster.data() + 24), 0x20385FAE252CB34Aull);
  EXPECT_EQ(lumo::LoadLe32(cluster.data() + 24 + 16), 40u);
  EXPECT_EQ(lumo::LoadLe64(cluster.data() + 88), kForeign);

  lumo::FormatExtension decoded;
  ASSERT_EQ(lumo::ParseFormatExtension(cluster.data(), cluster.size(), &decoded),
            lumo::ExtensionFault::kNone);
  // A bitmap section is listed among the features as well as decoded into bitmaps, so two sections
  // give two features but one bitmap, and the foreign one keeps index 1.
  ASSERT_EQ(decoded.features.size(), 2u);
  EXPECT_EQ(decoded.features[1].flags, lumo::kFeatureTransit);
  EXPECT_EQ(decoded.features[1].data, sections[1].data);
  ASSERT_EQ(decoded.bitmaps.size(), 1u);
  EXPECT_EQ(decoded.bitmaps[0].sectors, 32768u);
  EXPECT_EQ(decoded.bitmaps[0].granularity, 128u);
  // The last of the 16 id bytes shows that the id was copied to its end.
  EXPECT_EQ(decoded.bitmaps[0].id[15], 0xAB);
  EXPECT_EQ(decoded.bitmaps[0].l1, bitmap.l1);
}

TEST(FormatExtension, RefusesDamagedClusters) {
  lumo::DirtyBitmap bitmap;
  bitmap.sectors = 32768;
  bitmap.granularity = 128;
  bitmap.l1 = {0};
  const std::vector<uint8_t> good =
      lumo::BuildFormatExtension({lumo::DirtyBitmapSection(bitmap)}, 4096);
  // Recomputes the digest at bytes 8 to 23 over everything from byte 24 on. Without it each edited
  // cluster would stop at the checksum and never reach the check its case is about. The cluster is
  // taken by value, so the caller's copy stays as it was.
  auto reseal = [](std::vector<uint8_t> cluster) {
    lumo::Md5(cluster.data() + 24, cluster.size() - 24, cluster.data() + 8);
    return cluster;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> cluster;
    lumo::ExtensionFault fault;
  };
  std::vector<uint8_t> magic = good;
  // The digest does not cover the first 24 bytes, so it still matches here and only the magic can
  // be at fault.
  magic[0] ^= 1;
  std::vector<uint8_t> checksum = good;
  // Byte 4000 lies in the padding well after the sections, which shows that the digest covers the
  // whole cluster and not just the used part.
  checksum[4000] ^= 1;
  std::vector<uint8_t> overrun = good;
  // Section data starts at byte 48, so a 4096-byte cluster has room for 4048 bytes and a length of
  // 5000 runs past it.
  lumo::StoreLe32(overrun.data() + 24 + 16, 5000);
  std::vector<uint8_t> granularity = good;
  // The bitmap's data starts at byte 48, with the granularity 24 bytes in and the count of table
  // entries 28 bytes in.
  lumo::StoreLe32(granularity.data() + 48 + 24, 96);
  std::vector<uint8_t> shortTable = good;
  // With no entries the table covers no sectors, while the bitmap still claims 32768.
  lumo::StoreLe32(shortTable.data() + 48 + 28, 0);
  std::vector<uint8_t> noEnd(4096, 0);
  lumo::StoreLe64(noEnd.data(), lumo::kExtensionMagic);
  // One foreign section whose data fills the cluster to its last byte.
  lumo::StoreLe64(noEnd.data() + 24, kForeign);
  // The data takes bytes 48 to 4095, so no byte is left for a section that ends the list.
  lumo::StoreLe32(noEnd.data() + 24 + 16, 4096 - 48);
  const Case cases[] = {
      {"magic", magic, lumo::ExtensionFault::kMagic},
      {"checksum", checksum, lumo::ExtensionFault::kChecksum},
      {"section past the cluster", reseal(overrun), lumo::ExtensionFault::kSections},
      {"no end section", reseal(noEnd), lumo::ExtensionFault::kSections},
      {"granularity not a power of two", reseal(granularity), lumo::ExtensionFault::kBitmap},
      {"table too short for the size", reseal(shortTable), lumo::ExtensionFault::kBitmap},
  };
  for (const Case& c : cases) {
    lumo::FormatExtension decoded;
    EXPECT_EQ(lumo::ParseFormatExtension(c.cluster.data(), c.cluster.size(), &decoded), c.fault)
        << c.what;
  }
}

TEST(FormatExtension, JudgesWhereTheClustersLie) {
  TempDir dir;
  CraftedExtension sound;
  sound.bitmaps = {CraftedBitmap{1, 128, {{0, 256}}, false, 0}};
  // Each variant copies the sound extension and moves only its bitmap cluster, so the expected
  // fault can come from nothing else.
  CraftedExtension overBlock = sound;
  overBlock.firstBitmapClusterAt = 1 << 20;  // block 0's place
  CraftedExtension pastEnd = sound;
  pastEnd.firstBitmapClusterAt = 64ull << 20;
  CraftedExtension onExtension = sound;
  onExtension.firstBitmapClusterAt = 3ull << 20;  // after the header area and two blocks
  struct Case {
    const char* what;
    Bytes bytes;
    lumo::ExtensionFault fault;
  };
  Bytes inHeader = WithExtension(SmallImage(), sound);
  // The header gives the extension's place in sectors: 1 is byte 512, inside the header area, and
  // 2048 below is byte 1048576, where block 0 lies.
  lumo::StoreLe64(inHeader.data() + lumo::kOffExtensionOffset, 1);
  Bytes onBlock = WithExtension(SmallImage(), sound);
  lumo::StoreLe64(onBlock.data() + lumo::kOffExtensionOffset, 2048);
  const Case cases[] = {
      {"sound", WithExtension(SmallImage(), sound), lumo::ExtensionFault::kNone},
      {"extension in the header", inHeader, lumo::ExtensionFault::kPlace},
      {"extension on a block", onBlock, lumo::ExtensionFault::kPlace},
      {"bitmap cluster on a block", WithExtension(SmallImage(), overBlock),
       lumo::ExtensionFault::kBitmapOverlap},
      {"bitmap cluster past the end", WithExtension(SmallImage(), pastEnd),
       lumo::ExtensionFault::kBitmapOutside},
      {"bitmap cluster on the extension", WithExtension(SmallImage(), onExtension),
       lumo::ExtensionFault::kBitmapOverlap},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir / "e.hds", c.bytes);
    const lumo::LoadedExtension loaded = Load(dir / "e.hds");
    // A misplaced extension still counts as present, and Load still succeeds: what is wrong with
    // it is told by the fault, not by a failed read.
    EXPECT_TRUE(loaded.Present()) << c.what;
    EXPECT_EQ(loaded.fault, c.fault) << c.what << ": " << loaded.detail;
  }
}

TEST(FormatExtension, DirtyRunsFollowTheBits) {
  TempDir dir;
  CraftedExtension crafted;
  // At 128 sectors a bit, {256, 512} sets bits 2 to 5, which must come back joined as one run, and
  // {32640, 128} sets bit 255, the last one, so a scan that stops a bit early is noticed.
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}, {256, 512}, {32640, 128}}, false, 0},
                     CraftedBitmap{2, 64, {}, true, 0}};
  WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), crafted));
  const lumo::LoadedExtension loaded = Load(dir / "e.hds");
  ASSERT_TRUE(loaded.Sound()) << loaded.detail;
  ASSERT_EQ(loaded.extension.bitmaps.size(), 2u);
  // Load has closed its own handle by now, and DirtyRuns reads the bitmap's clusters from the
  // file.
  lumo::ScopedHandle file(lumo::OpenExistingFileForReading(dir.Wide("e.hds").c_str()));
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  ASSERT_TRUE(lumo::DirtyRuns(file.get(), loaded.extension.bitmaps[0], kCluster, &runs));
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 128}, {256, 512}, {32640, 128}};
  EXPECT_EQ(runs, expected);
  // The same vector is passed again with the first result still in it, so the comparison below
  // also requires DirtyRuns to replace old contents rather than append.
  ASSERT_TRUE(lumo::DirtyRuns(file.get(), loaded.extension.bitmaps[1], kCluster, &runs));
  const std::vector<std::pair<uint64_t, uint64_t>> all = {{0, 32768}};
  EXPECT_EQ(runs, all);
}

using ExtensionImage = ImageTest;

Bytes HeaderOf(const fs::path& path) {
  Bytes bytes = ReadFileBytes(path);
  bytes.resize(lumo::kHeaderSize);
  return bytes;
}

TEST_F(ExtensionImage, FirstWriteDropsTheExtensionBeforeAnyData) {
  TempDir dir;
  CraftedExtension crafted;
  // Neither bitmap marks sector 5000: they cover 0 to 127 and 4096 to 4223. Kept past the write
  // below, both would call changed sectors clean.
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0},
                     CraftedBitmap{2, 128, {{4096, 128}}, false, 0}};
  // A broken extension goes the same way as a sound one.
  CraftedExtension broken = crafted;
  broken.badChecksum = true;
  for (const CraftedExtension& extension : {crafted, broken}) {
    WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), extension));
    const Bytes before = HeaderOf(dir / "e.hds");
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    Bytes got(512);
    // This read opens the file, so the extension is already judged and its removal decided, yet
    // the header must not change until a write comes.
    ASSERT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);
    EXPECT_EQ(HeaderOf(dir / "e.hds"), before) << "a read changes nothing";
    const Bytes data = Pattern(9, 5000, 8);
    ASSERT_EQ(image->WriteBlocks(5000, data.data(), 8), 8u);
    // Durable before the image is closed: a crash now leaves no bitmap
    // claiming the block is clean.
    const Bytes after = HeaderOf(dir / "e.hds");
    EXPECT_EQ(Le32At(after, lumo::kOffInUse), 0u);
    EXPECT_EQ(lumo::LoadLe64(after.data() + lumo::kOffExtensionOffset), 0u);
    // Destroying the image flushes its table and closes its file, so the second image has to find
    // the written sectors through what is on disk.
    image.reset();
    auto again = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    Bytes back(8 * 512);
    ASSERT_EQ(again->ReadBlocks(5000, back.data(), 8), 8u);
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(cell_, 0);
}

TEST_F(ExtensionImage, FeatureMarkedNecessaryKeepsTheFileUnchanged) {
  TempDir dir;
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0}};
  crafted.others = {ForeignFeature(kForeign, lumo::kFeatureNecessary)};
  const Bytes original = WithExtension(SmallImage(), crafted);
  WriteFileBytes(dir / "e.hds", original);
  {
    // The inner scope closes the image before the whole file is compared, so a write made on
    // closing would be caught as well.
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    const Bytes data = Pattern(9, 0, 8);
    EXPECT_EQ(image->WriteBlocks(0, data.data(), 8), 0u);
    EXPECT_EQ(cell_, ERR_READ_ONLY);
    EXPECT_TRUE(image->HeldByExtension());
    EXPECT_NE(std::string(image->ReadOnlyReason()).find("necessary"), std::string::npos);
  }
  EXPECT_EQ(ReadFileBytes(dir / "e.hds"), original);
}

TEST_F(ExtensionImage, FirstWriteKeepsOnlyFeaturesMarkedTransit) {
  TempDir dir;
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0}};
  // Of the three sections, only this one is marked to be carried along. The bitmap goes although
  // the write below falls in sectors it already marks dirty, and the feature with flags 0 goes
  // too.
  crafted.others = {ForeignFeature(kForeign, lumo::kFeatureTransit),
                    ForeignFeature(kForeign + 1, 0)};
  WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), crafted));
  const Bytes before = HeaderOf(dir / "e.hds");
  {
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    const Bytes data = Pattern(9, 0, 8);
    ASSERT_EQ(image->WriteBlocks(0, data.data(), 8), 8u);
  }
  // The extension is rewritten in its old place, so the header's offset must stay the same and not
  // drop to zero.
  EXPECT_EQ(lumo::LoadLe64(HeaderOf(dir / "e.hds").data() + lumo::kOffExtensionOffset),
            lumo::LoadLe64(before.data() + lumo::kOffExtensionOffset));
  const lumo::LoadedExtension loaded = Load(dir / "e.hds");
  ASSERT_TRUE(loaded.Sound()) << loaded.detail;
  EXPECT_TRUE(loaded.extension.bitmaps.empty());
  ASSERT_EQ(loaded.extension.features.size(), 1u);
  EXPECT_EQ(loaded.extension.features[0].magic, kForeign);
  EXPECT_EQ(loaded.extension.features[0].data, crafted.others[0].data);
  EXPECT_EQ(cell_, 0);
}

TEST_F(ExtensionImage, BlockUnitMagicIsRefusedUnlessOpenedToReadTheExtension) {
  TempDir dir;
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0}};
  const ExpandingImage shape = SmallImage("WithouFreSpacExt");
  const Bytes original = WithExtension(shape, crafted);
  WriteFileBytes(dir / "e.hds", original);
  Bytes got(2048 * 512);
  {
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 2048), 0u);
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  }
  // The refused open left its code in the cell, which would otherwise hide whether the next image
  // stores one of its own.
  cell_ = 0;
  {
    auto image = MakeImage(dir.Wide("e.hds"), 16 * 2048);
    // This has to come before the first read, since that read opens the file and the choice is
    // looked at only then.
    image->AcceptExtensionsForReading();
    // Reading block 3 in full shows that its table entry is also resolved correctly under this
    // magic.
    ASSERT_EQ(image->ReadBlocks(3 * 2048, got.data(), 2048), 2048u);
    EXPECT_EQ(got, Pattern(1, 3 * 2048, 2048));
    EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_READ_ONLY);
    EXPECT_TRUE(image->HeldByExtension());
  }
  EXPECT_EQ(ReadFileBytes(dir / "e.hds"), original);
}

}  // namespace
}  // namespace lumo_test
