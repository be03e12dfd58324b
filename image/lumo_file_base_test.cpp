/*
 * Exercises block reads and writes on a plain image file, checking the returned block count, the
 * bytes and the code left in cell_. Positions and counts are in 512-byte blocks, so buffers are
 * sized as count times 512. A refused or failed transfer is expected to count 0 blocks. Tests that
 * provoke more than one failure reset cell_ in between, because an old code would otherwise
 * satisfy the next check.
 */
#include "image/lumo_file_base.h"

#include <gtest/gtest.h>

#include <string>

#include "image/image_format.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

using PlainImage = ImageTest;

TEST_F(PlainImage, ReadsAndWritesInPlaceAndKeepsTheDataAfterDestruction) {
  TempDir dir;
  const Bytes original = Pattern(1, 0, 64);
  WriteFileBytes(dir / "p.hds", original);
  const Bytes update = Pattern(2, 10, 5);
  {
    // The inner scope destroys the image before the file is compared, so the last check sees what
    // is left on disk.
    auto image = MakeImage(dir.Wide("p.hds"), 64);
    Bytes got(64 * 512);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 64), 64u);
    EXPECT_EQ(got, original);
    EXPECT_EQ(image->WriteBlocks(10, update.data(), 5), 5u);
    Bytes back(5 * 512);
    EXPECT_EQ(image->ReadBlocks(10, back.data(), 5), 5u);
    EXPECT_EQ(back, update);
  }
  Bytes expected = original;
  // Only blocks 10 to 14 may differ from the original, which are bytes 5120 to 7679.
  std::copy(update.begin(), update.end(), expected.begin() + 10 * 512);
  EXPECT_EQ(ReadFileBytes(dir / "p.hds"), expected);
  EXPECT_EQ(cell_, 0);
}

TEST_F(PlainImage, ReadPastTheEndFailsWithNothingCounted) {
  TempDir dir;
  WriteFileBytes(dir / "p.hds", Pattern(1, 0, 8));
  auto image = MakeImage(dir.Wide("p.hds"), 8);
  Bytes got(4 * 512);
  // Blocks 6 and 7 exist while 8 and 9 do not; the result must be 0, not a partial count of 2.
  EXPECT_EQ(image->ReadBlocks(6, got.data(), 4), 0u);
  EXPECT_EQ(cell_, ERR_READ_FAILED);
}

TEST_F(PlainImage, ReadOnlyFileOpensForReadingAndStaysReadOnly) {
  TempDir dir;
  const Bytes original = Pattern(3, 0, 8);
  WriteFileBytes(dir / "p.hds", original);
  SetReadOnly(dir / "p.hds", true);
  auto image = MakeImage(dir.Wide("p.hds"), 8);
  Bytes got(8 * 512);
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 8), 8u);
  EXPECT_EQ(got, original);
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_READ_ONLY);
  // Writable again, but the image keeps what it learnt at open.
  SetReadOnly(dir / "p.hds", false);
  // Without this reset the code from the first refused write would still be there and prove
  // nothing about the second.
  cell_ = 0;
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_READ_ONLY);
  image.reset();
  EXPECT_EQ(ReadFileBytes(dir / "p.hds"), original);
}

TEST_F(PlainImage, MissingFileFailsEachTransferUntilItAppears) {
  TempDir dir;
  auto image = MakeImage(dir.Wide("p.hds"), 8);
  Bytes got(512);
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  cell_ = 0;
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  WriteFileBytes(dir / "p.hds", Pattern(4, 0, 8));
  // A failed open is not remembered, unlike the read-only state: the same object opens the file on
  // its next transfer.
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);
  EXPECT_EQ(got, Pattern(4, 0, 1));
}

TEST_F(PlainImage, EmptyPathWithoutHandleFailsWithoutCode) {
  CLumoFileBase image;
  const WString empty;
  image.Setup(empty.c_str(), 0, 8, 2048, 512, nullptr, 1, INVALID_HANDLE_VALUE);
  Bytes got(512);
  EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 0u);
  // The count alone reports this failure, so a caller cannot rely on the cell to detect one.
  EXPECT_EQ(cell_, 0);
}

TEST_F(PlainImage, LentHandleIsUsedAndSurvivesTheImage) {
  TempDir dir;
  const Bytes original = Pattern(5, 0, 16);
  WriteFileBytes(dir / "p.hds", original);
  const WString path = dir.Wide("p.hds");
  // On Windows this share mode bars a second open for writing, so the image's write has to go
  // through the lent handle.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    CLumoFileBase image;
    image.Setup(kOpenFromParent, 0, 16, 2048, 512, nullptr, 1, handle);
    Bytes got(4 * 512);
    EXPECT_EQ(image.ReadBlocks(12, got.data(), 4), 4u);
    EXPECT_EQ(got, Slice(original, 12, 4));
    const Bytes update = Pattern(6, 0, 1);
    EXPECT_EQ(image.WriteBlocks(0, update.data(), 1), 1u);
  }
  // Still the disk object's, positioned anywhere: it reads.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN));
  Bytes first(512);
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(handle, first.data(), 512, &got, nullptr));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(first, Pattern(6, 0, 1));
  // Closing succeeds only if the image left the handle open.
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(PlainImage, LongPathOrGuidIsRefusedNotCut) {
  TempDir dir;
  WriteFileBytes(dir / "p.hds", Pattern(1, 0, 8));
  // A path one unit too long for the buffer whose cut form would name a file.
  WString longPath = dir.Wide("p.hds");
  // Brings the length to exactly 32768 units before the terminator, whatever the temporary
  // directory's length.
  longPath.append(32768 - longPath.size(), WCHAR('x'));
  CLumoFileBase image;
  EXPECT_EQ(image.Setup(longPath.c_str(), 0, 8, 2048, 512, nullptr, 1, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  Bytes got(512);
  EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 0u);

  cell_ = 0;
  // With its terminator this text needs 65 bytes. The path passed below is a good one, so only the
  // GUID can cause the refusal.
  const std::string longGuid(64, 'a');
  CLumoFileBase other;
  EXPECT_EQ(other.Setup(dir.Wide("p.hds").c_str(), 0, 8, 2048, 512, longGuid.c_str(), 1,
                        INVALID_HANDLE_VALUE),
            0);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  EXPECT_EQ(other.ReadBlocks(0, got.data(), 1), 0u);
}

}  // namespace
}  // namespace lumo_test
