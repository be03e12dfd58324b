// Image creation under failing file calls (the platform layer's fault
// injection, so this suite is built for Linux only).
#include <gtest/gtest.h>

#include <string>

#include "create/disk_creation.h"
#include "disk/lumo_file.h"
#include "platform/platform_test_helper.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

using lumo_test::TempDir;
namespace fs = std::filesystem;

const uint8_t kUid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class CreationFaults : public ::testing::Test {
 protected:
  void TearDown() override { lumo_test::ClearFaults(); }
  fs::path Image() const { return dir_ / "disk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds"; }
  // Where CreateImageFile builds it.
  fs::path Staged() const {
    return dir_ / "~disk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds";
  }
  TempDir dir_;
};

TEST_F(CreationFaults, PlainImageCostsOneWritePerMebibyte) {
  CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 6144, 1, 0, kUid);
  lumo_test::FailNthCall(lumo_test::kFaultWrite, 1000);
  ASSERT_EQ(CDiskCreation(disk).CreateImageFile(0, 6144, nullptr), 1);
  EXPECT_EQ(lumo_test::CountedCalls(), 3);
  lumo_test::FailNthCall(lumo_test::kFaultWrite, 1000);
  ASSERT_EQ(CDiskCreation(disk).CreateImageFile(1, 2048 * 5, nullptr), 1);
  EXPECT_EQ(lumo_test::CountedCalls(), 5);
}

TEST_F(CreationFaults, ExpandingImageCostsTwoWrites) {
  CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 536840192, 0, 0, kUid);
  lumo_test::FailNthCall(lumo_test::kFaultWrite, 1000);
  ASSERT_EQ(CDiskCreation(disk).CreateImageFile(0, 536840192, nullptr), 1);
  EXPECT_EQ(lumo_test::CountedCalls(), 2);
  EXPECT_EQ(fs::file_size(Staged()), 2u * 1048576);
}

// Any failed or short transfer deletes the partial image, stores the
// system's code in the error cell (a short write counts as a full disk), and
// leaves the storage record for the driver's close. A host that stops the
// creation gets no code.
TEST_F(CreationFaults, FailedOrShortTransfersDeleteThePartialImage) {
  struct Case {
    const char* what;
    int32_t preallocate;
    bool shorten;
    unsigned calls;
    int nth;
    DWORD error;
  } cases[] = {
      {"expanding: header write fails", 0, false, lumo_test::kFaultWrite, 1, ERROR_DISK_FULL},
      {"expanding: table write fails", 0, false, lumo_test::kFaultWrite, 2, ERROR_IO_DEVICE},
      {"expanding: short header write", 0, true, lumo_test::kFaultWrite, 1, ERROR_DISK_FULL},
      {"expanding: short table write", 0, true, lumo_test::kFaultWrite, 2, ERROR_DISK_FULL},
      {"plain: second chunk fails", 1, false, lumo_test::kFaultWrite, 2, ERROR_DISK_FULL},
      {"plain: short last chunk", 1, true, lumo_test::kFaultWrite, 3, ERROR_DISK_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 6144, c.preallocate, 0, kUid);
    if (c.shorten) {
      lumo_test::ShortenNthTransfer(c.calls, c.nth);
    } else {
      lumo_test::FailNthCall(c.calls, c.nth, c.error);
    }
    EXPECT_EQ(CDiskCreation(disk).CreateImageFile(0, 6144, nullptr), 0);
    EXPECT_TRUE(lumo_test::FaultFired());
    lumo_test::ClearFaults();
    EXPECT_FALSE(fs::exists(Staged()));
    EXPECT_EQ(cell, static_cast<int32_t>(c.error));
    EXPECT_EQ(disk.m_storageList.GetCount(), 1);
  }
  for (int32_t preallocate : {0, 1}) {
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 6144, preallocate, 0, kUid);
    const ProgressCallback stop = [](uint32_t) -> int32_t { return 0; };
    EXPECT_EQ(CDiskCreation(disk).CreateImageFile(0, 6144, stop), 0);
    EXPECT_FALSE(fs::exists(Image()));
    EXPECT_FALSE(fs::exists(Staged()));
    EXPECT_EQ(cell, 0) << "stopped by the host";
  }
}

// A descriptor that cannot be written leaves the system's code too.
TEST_F(CreationFaults, FailedDescriptorWriteLeavesTheSystemsCode) {
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 2048, 0, 0, kUid);
  // The image's header and table, then the descriptor.
  lumo_test::FailNthCall(lumo_test::kFaultWrite, 3, ERROR_DISK_FULL);
  EXPECT_EQ(CDiskCreation(disk).CreateDisk(nullptr), 0);
  EXPECT_TRUE(lumo_test::FaultFired());
  lumo_test::ClearFaults();
  EXPECT_EQ(cell, static_cast<int32_t>(ERROR_DISK_FULL));
}

TEST_F(CreationFaults, ShortWriteFailsTheWholeDisk) {
  CLumoFile disk(dir_.Wide("disk.hdd").c_str(), nullptr, 2048, 0, 0, kUid);
  lumo_test::ShortenNthTransfer(lumo_test::kFaultWrite, 2);
  EXPECT_EQ(CDiskCreation(disk).CreateDisk(nullptr), 0);
  EXPECT_FALSE(fs::exists(Image()));
  EXPECT_FALSE(fs::exists(dir_ / "DiskDescriptor.xml"));
  EXPECT_EQ(disk.m_storageList.GetCount(), 0);
}

// Creation reports success only once every file it made, and the folder
// that holds them, is durable: the image, the descriptor and the folder it
// is renamed in, the inner file and the folder each get a flush, and any
// that fails fails the creation with the system's code.
TEST_F(CreationFaults, EveryFileAndTheFolderAreFlushedBeforeSuccess) {
  int failed = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("flush " + std::to_string(nth) + " fails");
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    TempDir dir;  // each a new disk: replacing one costs a flush more
    CLumoFile disk(dir.Wide("disk.hdd").c_str(), nullptr, 2048, 0, 0, kUid);
    lumo_test::FailNthCall(lumo_test::kFaultFlush, nth, ERROR_IO_DEVICE);
    const int32_t result = CDiskCreation(disk).CreateDisk(nullptr);
    const bool fired = lumo_test::FaultFired();
    lumo_test::ClearFaults();
    if (!fired) {
      EXPECT_EQ(result, 1);
      break;
    }
    ++failed;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cell, static_cast<int32_t>(ERROR_IO_DEVICE));
    ASSERT_LT(nth, 10);
  }
  EXPECT_EQ(failed, 5);
}

}  // namespace
