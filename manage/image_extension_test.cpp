// Images whose header names a format extension, as lumo and the plugin meet
// them through manage/: opened read-only, their bitmaps listed and read,
// kept by repair when sound, dropped with a warning by compact and convert.
#include "manage/image_extension.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "image/extension_test_support.h"
#include "manage/disk.h"
#include "manage/disk_check.h"
#include "manage/manage_test_support.h"
#include "manage/repair.h"

namespace lumo_test {
namespace {

using lumo::Disk;

// Must equal what BitmapIdText makes of the first crafted bitmap's id, character for character,
// because the lookup compares texts.
const char kFirstId[] = "01020304-0506-0708-090a-0b0c0d0e0f10";

// The runs lie on whole steps of each bitmap's granularity: 4096 is 32 steps of 128, and 256 is
// two. The ranges read back can therefore equal the ones set, with no rounding to allow for.
CraftedExtension TwoBitmaps() {
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}, {4096, 256}}, false, 0},
                     CraftedBitmap{2, 256, {{8192, 256}}, false, 0}};
  return crafted;
}

// A result of 0 means that the header names no extension.
uint64_t ExtensionOffset(const fs::path& image) {
  return lumo::LoadLe64(ReadFileBytes(image).data() + lumo::kOffExtensionOffset);
}

// Turns the ranges into pairs, which compare directly with a literal list. Failure shows only in
// `status`, so callers look at that before they rely on the result.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const fs::path& path, const std::string& id,
                                                  lumo::Status* status) {
  std::vector<lumo::DirtyRange> ranges;
  *status = lumo::DirtyBitmapRanges(ToWide(path).c_str(), id, &ranges);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const lumo::DirtyRange& r : ranges) out.emplace_back(r.start, r.count);
  return out;
}

// Asks for write access on purpose: the open must still succeed, reads must work, and only the
// write may be refused. Both magics go through the same steps.
TEST(ManagedExtension, OpensReadOnlyWithEitherMagicAndWritesNothing) {
  for (const char* magic : {"WithoutFreeSpace", "WithouFreSpacExt"}) {
    TempDir dir;
    const Bytes original = WithExtension(SmallImage(magic), TwoBitmaps());
    WriteFileBytes(dir / "e.hds", original);
    std::unique_ptr<Disk> disk;
    ASSERT_TRUE(Disk::Open(dir.Wide("e.hds").c_str(), Disk::Access::kWrite, &disk).ok()) << magic;
    // Room for one block: 2048 sectors of 512 bytes, or 1 MiB. The read below starts at sector
    // 6144, the first of block 3.
    Bytes got(2048 * 512);
    ASSERT_TRUE(disk->Read(3 * 2048, 2048, got.data()).ok()) << magic;
    EXPECT_EQ(got, Pattern(1, 3 * 2048, 2048)) << magic;
    const lumo::WriteVerdict verdict = disk->WriteAccess();
    EXPECT_FALSE(verdict.writable) << magic;
    // The verdict has to name the extension as the cause, so that a user learns why the disk is
    // read-only.
    EXPECT_NE(verdict.message.find("format extension"), std::string::npos) << verdict.message;
    const lumo::Status written = disk->Write(0, 8, got.data());
    EXPECT_FALSE(written.ok()) << magic;
    EXPECT_EQ(written.code(), ERR_READ_ONLY) << magic;
    EXPECT_TRUE(disk->Close().ok()) << magic;
    // Compared after the close, so that a write made while closing would show as well.
    EXPECT_EQ(ReadFileBytes(dir / "e.hds"), original) << magic;
  }
}

// The same extension is tried under three in-use marks, and only the closed mark may make its
// bitmaps usable. The report and the range lookup are both asked, since they must agree.
TEST(ManagedExtension, ReportsBitmapsAndWhetherTheyMayBeTrusted) {
  struct Case {
    uint32_t inUse;
    bool usable;
  };
  for (const Case& c :
       {Case{lumo::kInUseClosed, true}, Case{0, false}, Case{lumo::kInUseMarked, false}}) {
    TempDir dir;
    CraftedExtension crafted = TwoBitmaps();
    crafted.inUse = c.inUse;
    crafted.others = {ForeignFeature(0x1122334455667788ull, lumo::kFeatureTransit)};
    WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), crafted));
    std::unique_ptr<Disk> disk;
    lumo::DiskReport report;
    ASSERT_TRUE(
        Disk::OpenDescribed(dir.Wide("e.hds").c_str(), Disk::Access::kRead, &disk, &report).ok());
    ASSERT_EQ(report.storages.size(), 1u);
    const lumo::ExtensionReport& extension = report.storages[0].extension;
    EXPECT_TRUE(extension.present);
    // Expected empty in all three cases: an unsuitable mark takes the trust from the bitmaps but
    // does not make the extension itself damaged.
    EXPECT_EQ(extension.problem, "");
    // The two bitmaps count as a feature each and the foreign one follows them, which makes three
    // and puts the foreign one at index 2.
    ASSERT_EQ(extension.features.size(), 3u);
    EXPECT_EQ(extension.features[2].name, "unknown");
    EXPECT_TRUE(extension.features[2].transit);
    ASSERT_EQ(extension.bitmaps.size(), 2u);
    EXPECT_EQ(extension.bitmaps[0].id, kFirstId);
    EXPECT_EQ(extension.bitmaps[1].granularity, 256u);
    // 16 blocks of 2048 sectors make 32768. In the usable case this also has to reach the image's
    // length, or the bitmap would be refused as too short.
    EXPECT_EQ(extension.bitmaps[0].sectors, 16u * 2048);
    EXPECT_EQ(extension.bitmaps[0].usable, c.usable) << c.inUse;
    EXPECT_EQ(extension.bitmaps[0].whyNot.empty(), c.usable) << extension.bitmaps[0].whyNot;

    // Lets go of the open disk before the same file is opened again by its path.
    disk.reset();
    lumo::Status status;
    const auto ranges = Ranges(dir / "e.hds", kFirstId, &status);
    EXPECT_EQ(status.ok(), c.usable) << status.message();
    if (c.usable) {
      // These are the first bitmap's runs alone; the second one's run at 8192 must not appear.
      const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 128}, {4096, 256}};
      EXPECT_EQ(ranges, expected);
    } else {
      EXPECT_NE(status.message().find("cannot be trusted"), std::string::npos) << status.message();
    }
  }
}

// The id is well formed but belongs to neither bitmap, so the search passes both and ends in the
// message for a missing bitmap rather than the one for distrust.
TEST(ManagedExtension, UnknownBitmapIdIsRefused) {
  TempDir dir;
  WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(), TwoBitmaps()));
  lumo::Status status;
  Ranges(dir / "e.hds", "ffffffff-0000-0000-0000-000000000000", &status);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("has no dirty bitmap"), std::string::npos) << status.message();
}

// The shared fault bundles hold blocks 0 and 2, then the extension with two
// bitmaps; the hole case also an unreferenced block 1.
TEST(ManagedExtension, RepairLeavesASoundExtensionWhereItIs) {
  TempDir dir;
  const fs::path inner = BuildProblemBundle(dir.path(), "extension-hole");
  const Bytes before = ReadFileBytes(ProblemImage(inner));
  lumo::DiskCheck repair;
  lumo::RepairDisk(ToWide(inner).c_str(), &repair);
  ASSERT_TRUE(repair.report.ran) << repair.report.failure;
  // The whole file is compared, so repair may neither move the extension, nor change the header's
  // marks, nor cut the unreferenced block.
  EXPECT_EQ(ReadFileBytes(ProblemImage(inner)), before);
  lumo::Status status;
  const auto ranges = Ranges(inner, kFirstId, &status);
  ASSERT_TRUE(status.ok()) << status.message();
  // The bitmap in the shared bundle has a single run under this id, unlike the one from
  // TwoBitmaps.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 128}};
  EXPECT_EQ(ranges, expected);
}

TEST(ManagedExtension, CompactDropsTheExtensionWithAWarningAndKeepsTheData) {
  TempDir dir;
  const fs::path inner = BuildProblemBundle(dir.path(), "extension-sound");
  // Guards the test itself: if the bundle had no extension to begin with, the later check for
  // offset 0 would prove nothing.
  ASSERT_NE(ExtensionOffset(ProblemImage(inner)), 0u);
  lumo::CompactReport report;
  const lumo::Status compacted = lumo::CompactDiskImages(ToWide(inner).c_str(), &report);
  ASSERT_TRUE(compacted.ok()) << compacted.message();
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_NE(report.warnings[0].find("was dropped"), std::string::npos) << report.warnings[0];
  EXPECT_EQ(ExtensionOffset(ProblemImage(inner)), 0u);
  // The in-use field must be 0 and not the closed mark, which would vouch for bitmaps that are
  // gone.
  EXPECT_EQ(lumo::LoadLe32(ReadFileBytes(ProblemImage(inner)).data() + lumo::kOffInUse), 0u);
  // The extension's clusters went with the cut after the last block.
  EXPECT_EQ(fs::file_size(ProblemImage(inner)), 3u << 20);
  std::unique_ptr<Disk> disk;
  ASSERT_TRUE(Disk::Open(ToWide(inner).c_str(), Disk::Access::kRead, &disk).ok());
  Bytes got(2048 * 512);
  // Blocks 0 and 2 are the ones the image held before, so their content must survive any move.
  for (uint32_t block : {0u, 2u}) {
    ASSERT_TRUE(disk->Read(2048ull * block, 2048, got.data()).ok());
    EXPECT_EQ(got, BlockPattern(block)) << block;
  }
}

// The bundle's own image is replaced by one whose extension carries a foreign feature marked as
// necessary. Compaction must then fail instead of dropping the extension with a warning.
TEST(ManagedExtension, CompactKeepsOffAFeatureThatForbidsChanges) {
  TempDir dir;
  const fs::path inner = BuildProblemBundle(dir.path(), "clean");
  CraftedExtension crafted = TwoBitmaps();
  crafted.others = {ForeignFeature(0x1122334455667788ull, lumo::kFeatureNecessary)};
  ExpandingImage base;
  // 8192 sectors are four blocks of 2048, of which 0 and 2 hold data; block 1 is a gap in the
  // table.
  base.totalSectors = 8192;
  base.blocks = {{0, BlockPattern(0)}, {2, BlockPattern(2)}};
  const Bytes original = WithExtension(base, crafted);
  WriteFileBytes(ProblemImage(inner), original);
  lumo::CompactReport report;
  const lumo::Status compacted = lumo::CompactDiskImages(ToWide(inner).c_str(), &report);
  EXPECT_FALSE(compacted.ok());
  EXPECT_NE(compacted.message().find("forbids changes"), std::string::npos) << compacted.message();
  // Equal bytes show that the refusal came before anything was written to the image.
  EXPECT_EQ(ReadFileBytes(ProblemImage(inner)), original);
}

// Converting only reads the source, so an extension does not stop it. The data must arrive in the
// new disk, and the one warning tells that the extension stayed behind.
TEST(ManagedExtension, ConvertReadsEitherMagicAndSaysTheBitmapsStayBehind) {
  for (const char* magic : {"WithoutFreeSpace", "WithouFreSpacExt"}) {
    TempDir dir;
    WriteFileBytes(dir / "e.hds", WithExtension(SmallImage(magic), TwoBitmaps()));
    // The folder is made here, and the request names a path inside it that does not exist yet.
    fs::create_directory(dir / "new.hdd");
    lumo::ConvertRequest request;
    request.source = dir.Wide("e.hds");
    request.destination = ToWide(dir / "new.hdd" / "new.hdd");
    lumo::ConvertReport report;
    const lumo::Status converted = lumo::ConvertToNewDisk(request, &report);
    ASSERT_TRUE(converted.ok()) << magic << ": " << converted.message();
    ASSERT_EQ(report.warnings.size(), 1u) << magic;
    EXPECT_NE(report.warnings[0].find("is not copied"), std::string::npos) << report.warnings[0];
    std::unique_ptr<Disk> disk;
    ASSERT_TRUE(Disk::Open(request.destination.c_str(), Disk::Access::kRead, &disk).ok());
    Bytes got(2048 * 512);
    // Reads block 3 from the new disk and expects the source's pattern, so the data is checked and
    // not just the status.
    ASSERT_TRUE(disk->Read(3 * 2048, 2048, got.data()).ok());
    EXPECT_EQ(got, Pattern(1, 3 * 2048, 2048)) << magic;
  }
}

}  // namespace
}  // namespace lumo_test
