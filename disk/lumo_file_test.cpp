#include "disk/lumo_file.h"

#include <gtest/gtest.h>

#include <string>

#include "common/little_endian.h"
#include "common/path.h"
#include "platform/platform_test_helper.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

using lumo_test::FromWide;
using lumo_test::ToWide;
using lumo_test::WString;

#ifndef _WIN32
std::string Resolve(const std::string& path, void* context) {
  CLumoFile disk(ToWide(path).c_str(), context, CLumoFile::Unopened{});
  return FromWide(disk.m_path);
}

// Drive letters and backslashes mean nothing here: such a path names a file
// in the current directory, and is made absolute like any relative path.
std::string InCurrentDirectory(const std::string& path) {
  return (lumo_test::fs::current_path() / path).string();
}

TEST(CLumoFilePath, MappedDriveBecomesItsNetworkName) {
  lumo_test::ClearDrives();
  lumo_test::SetDrive(u'N', DRIVE_REMOTE, u"\\\\srv\\share");
  lumo_test::SetDrive(u'M', DRIVE_NO_ROOT_DIR, u"\\\\old\\gone");
  lumo_test::SetDrive(u'Q', DRIVE_NO_ROOT_DIR, nullptr);
  lumo_test::SetDrive(u'C', DRIVE_FIXED, u"\\\\never\\used");
  int context = 0;
  struct Case {
    const char* path;
    void* context;
    const char* resolved;
  } cases[] = {
      {"N:\\vm\\d.hdd\\d.hdd", nullptr, "\\\\srv\\share\\vm\\d.hdd\\d.hdd"},
      {"M:\\x", nullptr, "\\\\old\\gone\\x"},  // remembered connection, drive not present
      {"N:\\vm\\d.hdd\\d.hdd", &context, "N:\\vm\\d.hdd\\d.hdd"},
      {"Q:\\x\\disk1.hdd", nullptr, "Q:\\x\\disk1.hdd"},  // no remembered connection
      {"C:\\vm\\d.hdd", nullptr, "C:\\vm\\d.hdd"},
      {"\\\\host\\share\\d.hdd", nullptr, "\\\\host\\share\\d.hdd"},
      {"vm/d.hdd/d.hdd", nullptr, "vm/d.hdd/d.hdd"},
      {"N", nullptr, "N"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.path, c.context), InCurrentDirectory(c.resolved)) << c.path;
  }
  lumo_test::ClearDrives();
}

TEST(CLumoFilePath, OverlongResultsNeverOverrunThePathBuffer) {
  lumo_test::ClearDrives();
  std::u16string share = u"\\\\srv\\" + std::u16string(30000, u's');
  lumo_test::SetDrive(u'N', DRIVE_REMOTE, share.c_str());
  // Network name plus the rest would not fit: the path is kept as given,
  // made absolute.
  std::string rest(5000, 'r');
  EXPECT_EQ(Resolve("N:\\" + rest, nullptr), InCurrentDirectory("N:\\" + rest));
  // A path too long for the buffer, given or once made absolute, is
  // refused: nothing is stored.
  const std::string longest = "/" + std::string(lumo::kPathUnits - 2, 'p');
  EXPECT_EQ(Resolve(longest + "p", nullptr), "");
  EXPECT_EQ(Resolve(longest, nullptr), longest);
  EXPECT_EQ(Resolve(std::string(lumo::kPathUnits - 2, 'p'), nullptr), "");
  lumo_test::ClearDrives();
}

// A lone expanding image of two blocks: its table sits at byte 64.
struct LoneImage {
  LoneImage() {
    lumo_test::ExpandingImage image;
    image.totalSectors = 4096;
    lumo_test::WriteFileBytes(dir / "lone.hds", image.Build());
  }
  // Block `block`'s table entry as the file holds it now.
  uint32_t EntryOnDisk(uint32_t block) const {
    const lumo_test::Bytes bytes = lumo_test::ReadFileBytes(dir / "lone.hds");
    return lumo::LoadLe32(bytes.data() + 64 + 4 * block);
  }
  lumo_test::TempDir dir;
};

// The flush makes the disk's writes durable while it stays open; a flush that
// fails stores the system's code, writes no table that could name blocks not
// yet durable, and is tried again by the next flush.
TEST(CLumoFileFlush, DataBeforeTableAndAFailedFlushIsTriedAgain) {
  LoneImage lone;
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  CLumoFile disk(lone.dir.Wide("lone.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  ASSERT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);
  const lumo_test::Bytes data = lumo_test::Pattern(3, 0, 1);
  ASSERT_EQ(disk.Write(0, data.data(), 1), 1u);
  EXPECT_EQ(lone.EntryOnDisk(0), 0u);  // the table waits for the flush
  EXPECT_EQ(disk.Flush(), 1);
  EXPECT_NE(lone.EntryOnDisk(0), 0u);
  EXPECT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);

  ASSERT_EQ(disk.Write(2048, data.data(), 1), 1u);
  lumo_test::FailNthCall(lumo_test::kFaultFlush, 1, ERROR_IO_DEVICE);
  EXPECT_EQ(disk.Flush(), 0);
  lumo_test::ClearFaults();
  EXPECT_EQ(cell, static_cast<int32_t>(ERROR_IO_DEVICE));
  EXPECT_EQ(lone.EntryOnDisk(1), 0u) << "the table was written before the data was durable";
  EXPECT_EQ(disk.Flush(), 1);
  EXPECT_NE(lone.EntryOnDisk(1), 0u);
  EXPECT_EQ(disk.Close(), 1);
}

// A close whose flush fails still closes, and says so.
TEST(CLumoFileFlush, AFailedFlushIsAFailedClose) {
  LoneImage lone;
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  CLumoFile disk(lone.dir.Wide("lone.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  const lumo_test::Bytes data = lumo_test::Pattern(4, 0, 1);
  ASSERT_EQ(disk.Write(0, data.data(), 1), 1u);
  // The close reports its own flush, even though the image tries once more
  // as it is destroyed.
  lumo_test::FailNthCall(lumo_test::kFaultFlush, 1, ERROR_DISK_FULL);
  EXPECT_EQ(disk.Close(), 0);
  lumo_test::ClearFaults();
  EXPECT_EQ(cell, static_cast<int32_t>(ERROR_DISK_FULL));
  EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk.Close(), 1);  // nothing left to close
}
#endif

// Disks opened for reading alone share their files with each other and
// take no writes; a writer keeps them out, and once they are gone the disk
// opens for writing again. Through a descriptor (a chain, so the parent is
// opened too), a series of pieces, and a lone image.
TEST(CLumoFileReading, ReadersShareTheDiskAndAWriterKeepsThemOut) {
  lumo_test::TempDir dir;
  lumo_test::BundleShape chain;
  chain.shots = {lumo_test::kGuidA, lumo_test::kGuidB};
  chain.storages = 2;
  lumo_test::BundleShape series;
  series.name = "s.hdd";
  lumo_test::Bundle pieces = series.Build();
  pieces.descriptorFile = false;
  lumo_test::ExpandingImage lone;
  lone.totalSectors = 4096;
  lone.blocks = {{0, lumo_test::Pattern(7, 0, 2048)}};
  lumo_test::WriteFileBytes(dir / "lone.hds", lone.Build());
  const WString paths[] = {ToWide(chain.Build().Write(dir / "chain.hdd")),
                           ToWide(pieces.Write(dir / "series.hdd")), dir.Wide("lone.hds")};

  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  for (const WString& path : paths) {
    SCOPED_TRACE(FromWide(path.c_str()));
    {
      CLumoFile first(path.c_str(), nullptr, CLumoFile::Unopened{});
      CLumoFile second(path.c_str(), nullptr, CLumoFile::Unopened{});
      ASSERT_EQ(first.OpenForReading(), 1);
      ASSERT_EQ(second.OpenForReading(), 1);
      for (CLumoFile* reader : {&first, &second}) {
        EXPECT_TRUE(reader->IsReadOnly());
        lumo_test::Bytes sector(512);
        EXPECT_EQ(reader->Read(0, sector.data(), 1), 1u);
        cell = 0;
        EXPECT_EQ(reader->Write(0, sector.data(), 1), 0u);
        EXPECT_EQ(cell, ERR_READ_ONLY);
      }
      EXPECT_EQ(first.Close(), 1);
      // Closed and opened again, it still only reads.
      ASSERT_EQ(first.Open(), 1);
      EXPECT_TRUE(first.IsReadOnly());
    }
    CLumoFile writer(path.c_str(), nullptr, 0, 0, 0, nullptr);
    ASSERT_NE(writer.m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(writer.m_readOnly, 0);
    CLumoFile reader(path.c_str(), nullptr, CLumoFile::Unopened{});
    EXPECT_EQ(reader.OpenForReading(), 0) << "a reader got in beside a writer";
  }
}

TEST(CLumoFile, ConstructedFieldsAndOpenWithEmptyPath) {
  const uint8_t uid[16] = {1, 2, 3};
  CLumoFile disk(ToWide(std::string()).c_str(), nullptr, 4096, 1, 1, uid);
  EXPECT_EQ(disk.m_totalSectors, 4096u);
  EXPECT_EQ(disk.m_heads, 16u);
  EXPECT_EQ(disk.m_sectorsPerTrack, 63u);
  EXPECT_EQ(disk.m_cylinders, 0u);
  EXPECT_EQ(disk.m_logicalSectorSize, 0u);
  EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk.m_cachedIndex, -1);
  EXPECT_EQ(disk.m_preallocate, 1);
  EXPECT_EQ(disk.m_split, 1);
  EXPECT_EQ(disk.m_uid[2], 3);
  EXPECT_EQ(disk.Open(), 0);
  disk.Close();
  disk.Close();
  EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
}

TEST(CLumoFile, OpenOnAnOpenDiskReturnsAtOnce) {
  lumo_test::TempDir dir;
  lumo_test::WriteFileText(dir / "held", "");
  CLumoFile disk(dir.Wide("nothing-opens-this").c_str(), nullptr, CLumoFile::Unopened{});
  // Stand in for a strategy that succeeded: any valid handle marks it open.
  disk.m_hFile = CreateFileW(dir.Wide("held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);
  disk.m_cachedIndex = 3;
  EXPECT_EQ(disk.Open(), 1);
  EXPECT_EQ(disk.m_cachedIndex, 3);  // no strategy ran, nothing was reset
  disk.Close();
  EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(disk.m_cachedIndex, -1);
}

// A disk opened by a relative path stays that disk: after the current
// directory changes, a reopen still reaches the file first named.
TEST(CLumoFilePath, RelativePathIsMadeAbsoluteOnce) {
  namespace fs = lumo_test::fs;
  lumo_test::TempDir first;
  lumo_test::TempDir second;
  const lumo_test::Bytes zeros(4 * 512, 0);
  for (const lumo_test::TempDir* dir : {&first, &second}) {
    fs::create_directory(dir->path() / "d");
    lumo_test::WriteFileBytes(dir->path() / "d" / "x.hds", zeros);
  }
  const fs::path before = fs::current_path();
  struct Restore {
    fs::path path;
    ~Restore() { fs::current_path(path); }
  } restore{before};

  fs::current_path(first.path());
  CLumoFile disk(ToWide(fs::path("d") / "x.hds").c_str(), nullptr, 0, 0, 0, nullptr);
  ASSERT_NE(disk.m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::path(FromWide(disk.m_path)).is_absolute()) << FromWide(disk.m_path);
  disk.Close();
  fs::current_path(second.path());
  const lumo_test::Bytes data = lumo_test::Pattern(6, 0, 1);
  EXPECT_EQ(disk.Write(0, data.data(), 1), 1u);
  disk.Close();
  fs::current_path(before);

  lumo_test::Bytes expected = zeros;
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(lumo_test::ReadFileBytes(first.path() / "d" / "x.hds"), expected);
  EXPECT_EQ(lumo_test::ReadFileBytes(second.path() / "d" / "x.hds"), zeros);
}

}  // namespace
