// Transfers across storages, through disks opened from a series of plain
// pieces: each piece holds its own pattern, so a misplaced offset or buffer
// position shows in the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/error_cell.h"
#include "common/guid.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "tests/fixture.h"
#include "tests/host_disk.h"

namespace {

using lumo_test::Bytes;
using lumo_test::ErrorCell;
using lumo_test::HostDisk;
using lumo_test::Pattern;
using lumo_test::TempDir;
namespace fs = lumo_test::fs;

constexpr char kBase[] = "disk1.hdd";

// A bundle with its inner file and one plain piece per entry of `sectors`,
// piece i filled with Pattern(i + 1, ...).
class Series {
 public:
  explicit Series(const std::vector<uint64_t>& sectors) : bundle_(dir_ / kBase) {
    lumo_test::Bundle series;
    series.name = kBase;
    series.descriptorFile = false;
    for (size_t i = 0; i < sectors.size(); ++i) {
      series.images.push_back(
          {Piece(i).filename().u8string(), Pattern(static_cast<uint32_t>(i + 1), 0, sectors[i])});
    }
    series.Write(bundle_);
  }

  fs::path Inner() const { return bundle_ / kBase; }
  fs::path Piece(size_t i) const {
    return bundle_ / lumo_test::PieceName(kBase, static_cast<uint32_t>(i), lumo::kBaseSnapshotGuid);
  }
  std::unique_ptr<CLumoFile> Open() const {
    return std::make_unique<CLumoFile>(lumo_test::ToWide(Inner()).c_str(), nullptr, 0, 0, 0,
                                       nullptr);
  }

 private:
  TempDir dir_;
  fs::path bundle_;
};

// Bytes of `count` sectors of piece `piece` from `offset` on, as written.
Bytes PieceBytes(size_t piece, uint64_t offset, uint64_t count) {
  return Pattern(static_cast<uint32_t>(piece + 1), offset, count);
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

struct Piece {
  size_t index;
  uint64_t offset;
  uint64_t count;
};

struct SplitCase {
  const char* name;
  std::vector<uint64_t> storages;
  uint64_t sector;
  uint32_t count;
  uint32_t moved;
  std::vector<Piece> pieces;  // what lands in the buffer, in order
};

const SplitCase kSplitCases[] = {
    {"two storages", {100, 150}, 90, 20, 20, {{0, 90, 10}, {1, 0, 10}}},
    {"three storages", {1000, 2000, 3000}, 2500, 1000, 1000, {{1, 1500, 500}, {2, 0, 500}}},
    {"across all three", {10, 20, 30}, 5, 40, 40, {{0, 5, 5}, {1, 0, 20}, {2, 0, 15}}},
    {"inside one", {100, 150}, 120, 30, 30, {{1, 20, 30}}},
    {"runs past the end", {100, 150}, 240, 20, 10, {{1, 140, 10}}},
};

TEST(CLumoFileTransfer, ReadCutsAtStorageBoundaries) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    Series series(c.storages);
    auto disk = series.Open();
    ErrorCell cell;
    Bytes buffer(static_cast<size_t>(c.count) * 512, 0xEE);
    EXPECT_EQ(disk->Read(c.sector, buffer.data(), c.count), c.moved);
    Bytes expected;
    for (const Piece& p : c.pieces) Append(expected, PieceBytes(p.index, p.offset, p.count));
    expected.resize(buffer.size(), 0xEE);  // sectors not moved stay untouched
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(cell.value(), 0);
  }
}

TEST(CLumoFileTransfer, WriteCutsAtStorageBoundaries) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    Series series(c.storages);
    const Bytes data = Pattern(99, c.sector, c.count);
    {
      auto disk = series.Open();
      EXPECT_EQ(disk->Write(c.sector, data.data(), c.count), c.moved);
    }
    size_t at = 0;
    for (const Piece& p : c.pieces) {
      const Bytes file = lumo_test::ReadFileBytes(series.Piece(p.index));
      const Bytes written(file.begin() + static_cast<ptrdiff_t>(p.offset * 512),
                          file.begin() + static_cast<ptrdiff_t>((p.offset + p.count) * 512));
      EXPECT_EQ(written, Bytes(data.begin() + static_cast<ptrdiff_t>(at),
                               data.begin() + static_cast<ptrdiff_t>(at + p.count * 512)))
          << "piece " << p.index;
      at += static_cast<size_t>(p.count * 512);
    }
  }
}

TEST(CLumoFileTransfer, RangeChecksAndCountZero) {
  Series series({100, 150});
  auto disk = series.Open();
  Bytes buffer(2 * 512);
  struct Case {
    uint64_t sector;
    uint32_t count;
    uint32_t moved;
    int32_t code;
  } cases[] = {
      {250, 1, 0, ERR_SECTOR_RANGE},
      {1000000, 2, 0, ERR_SECTOR_RANGE},
      {250, 0, 0, ERR_SECTOR_RANGE},
      {10, 0, 0, 0},
      {249, 2, 1, 0},  // the last sector: moved, the one past the end is not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    {
      ErrorCell cell;
      EXPECT_EQ(disk->Read(c.sector, buffer.data(), c.count), c.moved);
      EXPECT_EQ(cell.value(), c.code);
      cell.Clear();
      EXPECT_EQ(disk->Write(c.sector, buffer.data(), c.count), c.moved);
      EXPECT_EQ(cell.value(), c.code);
    }
    // With no cell registered the failure is silent: the old cell keeps 0.
    int32_t old = 0;
    lumo::SetErrorCell(&old);
    lumo::SetErrorCell(nullptr);
    EXPECT_EQ(disk->Read(c.sector, buffer.data(), c.count), c.moved);
    EXPECT_EQ(disk->Write(c.sector, buffer.data(), c.count), c.moved);
    EXPECT_EQ(old, 0);
  }
}

TEST(CLumoFileTransfer, ReadOnlyDiskRefusesEveryWriteBeforeTheRangeCheck) {
  if (!lumo_test::ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files are writable here";
  Series series({100, 150});
  lumo_test::SetReadOnly(series.Inner(), true);
  auto disk = series.Open();
  ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_NE(disk->m_readOnly, 0);
  const Bytes data = Pattern(7, 0, 1);
  for (uint64_t sector : {uint64_t{0}, uint64_t{250}, uint64_t{1} << 40}) {
    ErrorCell cell;
    EXPECT_EQ(disk->Write(sector, data.data(), 1), 0u);
    EXPECT_EQ(cell.value(), ERR_READ_ONLY);
  }
  Bytes buffer(512);
  EXPECT_EQ(disk->Read(0, buffer.data(), 1), 1u);
  EXPECT_EQ(buffer, PieceBytes(0, 0, 1));
  disk.reset();
  EXPECT_EQ(lumo_test::ReadFileBytes(series.Piece(0)), PieceBytes(0, 0, 100));
}

TEST(CLumoFileTransfer, ASecondPieceThatFailsFailsTheWholeRequest) {
  Series series({100, 150});
  auto disk = series.Open();
  // Closed, as images beyond the bound on open files are, the second one
  // finds no file when it opens again.
  disk->ImageOf(1)->CloseChain();
  fs::remove(series.Piece(1));
  ErrorCell cell;
  Bytes buffer(20 * 512, 0xEE);
  EXPECT_EQ(disk->Read(90, buffer.data(), 20), 0u);
  EXPECT_EQ(cell.value(), ERR_OPEN_FAILED);
  // The first piece was read all the same.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10 * 512), PieceBytes(0, 90, 10));
  const Bytes data = Pattern(5, 0, 20);
  EXPECT_EQ(disk->Write(90, data.data(), 20), 0u);
}

TEST(CLumoFileTransfer, StopsWhereNoStorageHoldsTheSector) {
  Series series({100, 150});
  auto disk = series.Open();
  CLumoFileBase* second = nullptr;
  disk->m_imageList.GetAt(1, &second);
  delete second;
  second = nullptr;
  disk->m_imageList.SetAt(1, &second);

  ErrorCell cell;
  Bytes buffer(20 * 512);
  EXPECT_EQ(disk->Read(90, buffer.data(), 20), 10u);
  EXPECT_EQ(disk->Read(100, buffer.data(), 20), 0u);
  EXPECT_EQ(disk->Write(95, buffer.data(), 20), 5u);
  EXPECT_EQ(cell.value(), 0);
}

TEST(CLumoFileTransfer, CacheAnswersRequestsInTheLastStorage) {
  Series series({100, 150});
  auto disk = series.Open();
  Bytes buffer(512);
  ASSERT_EQ(disk->Read(120, buffer.data(), 1), 1u);
  EXPECT_EQ(disk->m_cachedIndex, 1);
  EXPECT_EQ(disk->m_cachedStart, 100u);
  EXPECT_EQ(disk->m_cachedEnd, 250u);

  // A walk of the list would now stop at the first image; the cache still
  // answers with the second.
  CLumoFileBase* first = nullptr;
  disk->m_imageList.GetAt(0, &first);
  first->m_endSector = 250;
  ASSERT_EQ(disk->Read(130, buffer.data(), 1), 1u);
  EXPECT_EQ(buffer, PieceBytes(1, 30, 1));
  uint64_t offset = 0;
  uint32_t fits = 0;
  EXPECT_EQ(disk->FindStorage(10, 200, &offset, &fits), 0);  // outside the cache: walked
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(fits, 200u);

  disk->Close();
  EXPECT_EQ(disk->m_cachedIndex, -1);
  EXPECT_EQ(disk->m_cachedStart, 0u);
  EXPECT_EQ(disk->m_cachedEnd, 0u);
  ASSERT_EQ(disk->Open(), 1);
  EXPECT_EQ(disk->m_cachedIndex, -1);
  ASSERT_EQ(disk->Read(130, buffer.data(), 1), 1u);
  EXPECT_EQ(buffer, PieceBytes(1, 30, 1));
}

TEST(CLumoFileTransfer, FindStorageMissLeavesOutputsAndCache) {
  Series series({100, 150});
  auto disk = series.Open();
  uint64_t offset = 0;
  uint32_t fits = 0;
  ASSERT_EQ(disk->FindStorage(99, 5, &offset, &fits), 0);
  EXPECT_EQ(offset, 99u);
  EXPECT_EQ(fits, 1u);
  EXPECT_EQ(disk->FindStorage(250, 5, &offset, &fits), -1);
  EXPECT_EQ(offset, 99u);
  EXPECT_EQ(fits, 1u);
  EXPECT_EQ(disk->m_cachedIndex, 0);
  EXPECT_EQ(disk->m_cachedEnd, 100u);
}

// Whatever the layout of the storages, the lookup gives the image a walk of
// the list from the first would give after the cached storage misses: the
// first that holds the sector, also where storages overlap, stand out of
// order, are empty or reversed, or an image is missing.
TEST(CLumoFileTransfer, FindStorageAnswersAsTheWalkOfTheList) {
  struct Range {
    uint64_t start, end;
    bool missing = false;  // a null entry in the list
  };
  struct Layout {
    const char* name;
    std::vector<Range> images;
  };
  const Layout layouts[] = {
      {"in order", {{0, 10}, {10, 25}, {25, 26}, {26, 40}}},
      {"gaps between", {{2, 10}, {15, 20}, {30, 40}}},
      {"empty ones inside", {{0, 10}, {10, 10}, {10, 20}, {20, 20}}},
      {"overlapping", {{0, 20}, {10, 30}, {25, 40}}},
      {"out of order", {{20, 40}, {0, 20}}},
      {"reversed range", {{0, 10}, {30, 5}, {10, 40}}},
      {"a missing image", {{0, 10}, {0, 40, true}, {10, 40}}},
  };
  for (const Layout& layout : layouts) {
    CLumoFile disk(LUMO_TEXT("unused.hdd"), nullptr, CLumoFile::Unopened{});
    for (const Range& range : layout.images) {
      CLumoFileBase* image = nullptr;
      if (!range.missing) {
        image = new CLumoFileBase();
        image->Setup(LUMO_TEXT("unused.hds"), range.start, range.end, 2048, 512, nullptr, 0,
                     INVALID_HANDLE_VALUE);
      }
      disk.m_imageList.Append(&image);
    }
    // Up, down, and in jumps, so that the cache misses every way.
    std::vector<uint64_t> sectors;
    for (uint64_t s = 0; s <= 42; ++s) sectors.push_back(s);
    for (uint64_t s = 43; s-- > 0;) sectors.push_back(s);
    for (uint64_t s = 0; s <= 42; ++s) sectors.push_back(s * 17 % 43);
    for (const uint64_t sector : sectors) {
      int32_t walked = -1;
      for (size_t i = 0; i < layout.images.size() && walked == -1; ++i) {
        const Range& r = layout.images[i];
        if (!r.missing && r.start <= sector && sector < r.end) walked = static_cast<int32_t>(i);
      }
      disk.m_cachedIndex = -1;  // the question is the search's, not the cache's
      uint64_t offset = 0;
      uint32_t fits = 0;
      const int32_t found = disk.FindStorage(sector, 100, &offset, &fits);
      ASSERT_EQ(found, walked) << layout.name << ", sector " << sector;
      if (found == -1) continue;
      const Range& r = layout.images[static_cast<size_t>(found)];
      EXPECT_EQ(offset, sector - r.start) << layout.name << ", sector " << sector;
      EXPECT_EQ(fits, r.end - sector) << layout.name << ", sector " << sector;
    }
  }
}

TEST(CLumoFileTransfer, HostSeesOnlyWholeRequests) {
  Series series({100, 150});
  auto host = HostDisk::Open(series.Inner());
  ASSERT_NE(host, nullptr);
  ErrorCell cell;
  Bytes buffer;
  EXPECT_FALSE(host->Read(249, 2, &buffer));
  EXPECT_EQ(cell.value(), 0);
  EXPECT_TRUE(host->Read(249, 1, &buffer));
  EXPECT_TRUE(host->Read(10, 0, &buffer));
  EXPECT_EQ(cell.value(), 0);
  // A count of 0 is whole even beyond the end; the range is reported anyway.
  EXPECT_TRUE(host->Read(250, 0, &buffer));
  EXPECT_EQ(cell.value(), ERR_SECTOR_RANGE);
  EXPECT_EQ(host->SectorSize(), 512u);
}

TEST(CLumoFileTransfer, ReadOnAClosedDiskReopensIt) {
  Series series({100, 150});
  auto host = HostDisk::Open(series.Inner());
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->Close());
  EXPECT_FALSE(host->IsOpen());
  Bytes buffer;
  EXPECT_TRUE(host->Read(100, 1, &buffer));
  EXPECT_TRUE(host->IsOpen());
  EXPECT_EQ(buffer, PieceBytes(1, 0, 1));
}

}  // namespace
