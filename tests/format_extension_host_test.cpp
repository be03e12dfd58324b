// A host of the exports meets images whose header names a format extension:
// the "WithouFreSpacExt" one is refused, the "WithoutFreeSpace" one opens and
// its first write leaves no bitmap claiming the disk unchanged; one with a
// feature that forbids changes takes no write. Runs under Wine as well.
#include <gtest/gtest.h>

#include <memory>

#include "common/little_endian.h"
#include "image/extension_test_support.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"
#include "tests/host_disk.h"

namespace lumo_test {
namespace {

CraftedExtension OneBitmap() {
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0}};
  return crafted;
}

uint64_t ExtensionOffset(const fs::path& path) {
  return lumo::LoadLe64(ReadFileBytes(path).data() + lumo::kOffExtensionOffset);
}

class ExtensionHost : public ::testing::Test {
 protected:
  int32_t code_ = 0;
  ErrorCellGuard guard_{&code_};
  TempDir dir_;
};

TEST_F(ExtensionHost, BlockUnitMagicWithAnExtensionIsRefused) {
  WriteFileBytes(dir_ / "e.hds", WithExtension(SmallImage("WithouFreSpacExt"), OneBitmap()));
  const std::unique_ptr<HostDisk> disk = HostDisk::Open(dir_ / "e.hds");
  Bytes got;
  EXPECT_TRUE(disk == nullptr || !disk->Read(0, 8, &got));
  EXPECT_EQ(code_, ERR_OPEN_FAILED);
}

TEST_F(ExtensionHost, FirstWriteDropsTheExtensionAndTheDataReadsBack) {
  WriteFileBytes(dir_ / "e.hds", WithExtension(SmallImage(), OneBitmap()));
  const uint64_t before = ExtensionOffset(dir_ / "e.hds");
  ASSERT_NE(before, 0u);
  const Bytes data = Pattern(6, 100, 8);
  {
    const std::unique_ptr<HostDisk> disk = HostDisk::Open(dir_ / "e.hds");
    ASSERT_NE(disk, nullptr);
    Bytes got;
    ASSERT_TRUE(disk->Read(0, 8, &got));
    EXPECT_EQ(ExtensionOffset(dir_ / "e.hds"), before) << "a read changes nothing";
    ASSERT_TRUE(disk->Write(100, data));
    EXPECT_EQ(ExtensionOffset(dir_ / "e.hds"), 0u) << "dropped before the close";
  }
  const std::unique_ptr<HostDisk> again = HostDisk::Open(dir_ / "e.hds");
  ASSERT_NE(again, nullptr);
  Bytes got;
  ASSERT_TRUE(again->Read(100, 8, &got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(code_, 0);
}

TEST_F(ExtensionHost, NecessaryFeatureRefusesWritesAndLeavesTheFile) {
  CraftedExtension crafted = OneBitmap();
  crafted.others = {ForeignFeature(0x1122334455667788ull, lumo::kFeatureNecessary)};
  const Bytes original = WithExtension(SmallImage(), crafted);
  WriteFileBytes(dir_ / "e.hds", original);
  {
    const std::unique_ptr<HostDisk> disk = HostDisk::Open(dir_ / "e.hds");
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(disk->Write(0, Pattern(6, 0, 8)));
    EXPECT_EQ(code_, ERR_READ_ONLY);
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "e.hds"), original);
}

}  // namespace
}  // namespace lumo_test
