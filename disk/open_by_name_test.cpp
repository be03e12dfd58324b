// Opening disks without a descriptor: series of pieces beside an inner file,
// and lone image files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::FromWide;
using lumo_test::kGuidA;
using lumo_test::kGuidB;
using lumo_test::PieceName;
using lumo_test::TempDir;
using lumo_test::ToWide;
using lumo_test::WString;
namespace fs = lumo_test::fs;

// Opens disks by file name in temporary directories and checks what the disk object then holds:
// its images and their sector ranges, kind, geometry, name, snapshot GUID and whether it takes
// writes. Test bodies lay out files with MakeBundle and WritePiece, filled by Expanding or Plain,
// then construct a CLumoFile, whose constructor does the opening. A valid m_hFile means success,
// so it is asserted before the fields are read. Storages turns the image list into plain values
// that can be compared and printed. Where file bytes are checked afterwards, the disk is destroyed
// first.
constexpr char kBase[] = "disk1.hdd";
// 1008 sectors, from the 16 heads and 63 sectors per track that ResetGeometry sets. Cylinder
// counts round down, so a disk smaller than this has 0.
constexpr uint64_t kCylinderSectors = 16 * 63;

// The constructor reports failure through m_hFile and not through the pointer, which is never null
// here.
std::unique_ptr<CLumoFile> OpenDisk(const fs::path& path) {
  return std::make_unique<CLumoFile>(ToWide(path).c_str(), nullptr, 0, 0, 0, nullptr);
}

// An expanding image of `sectors` with nothing allocated, its data area
// right after the table.
Bytes Expanding(uint64_t sectors) {
  lumo_test::ExpandingImage image;
  image.totalSectors = sectors;
  // 64 header bytes and 4 bytes per table entry, rounded up to whole 512-byte sectors: 112 entries
  // fill exactly one sector, while 113 need 516 bytes and so push the data to sector 2.
  image.dataOffset = static_cast<uint32_t>((64 + 4ULL * image.Entries() + 511) / 512);
  return image.Build();
}

// Raw sectors without an image header, so ProbeKindAndSize takes the kind as plain and the size
// from the file's length.
Bytes Plain(uint64_t sectors, uint32_t seed = 1) { return lumo_test::Pattern(seed, 0, sectors); }

// One image's share of the disk as a half-open sector range: neighbours meet without a gap when
// one's end equals the next one's start.
struct Storage {
  std::string path;  // as the image object was set up with it
  uint64_t start;
  uint64_t end;
  bool operator==(const Storage& o) const {
    return path == o.path && start == o.start && end == o.end;
  }
};

// Lets a failed EXPECT_EQ on a vector of storages print readable ranges.
std::ostream& operator<<(std::ostream& out, const Storage& s) {
  return out << s.path << " [" << s.start << ", " << s.end << ")";
}

std::vector<Storage> Storages(const CLumoFile& disk) {
  std::vector<Storage> out;
  for (int32_t i = 0; i < disk.m_imageList.GetCount(); ++i) {
    CLumoFileBase* image = nullptr;
    // The pointer is borrowed: the disk's list keeps ownership. The values are copied out, so the
    // result stays usable after the disk is gone.
    disk.m_imageList.GetAt(i, &image);
    out.push_back({FromWide(image->m_path), image->m_startSector, image->m_endSector});
  }
  return out;
}

// Takes the path through the same wide conversion that OpenDisk applies, so expected and stored
// paths compare equal as text.
std::string Str(const fs::path& path) { return FromWide(ToWide(path).c_str()); }
// What a lone image has for a path: OpenSingleImage passes this marker with the disk's own handle
// in place of the file's name.
const std::string kLent = FromWide(kOpenFromParent);

// A bundle directory with its inner file.
fs::path MakeBundle(const TempDir& dir, const std::string& name = kBase) {
  lumo_test::Bundle bundle;
  bundle.name = name;
  // With no descriptor in the bundle, the disk has to be found from file names.
  bundle.descriptorFile = false;
  return bundle.Write(dir / name).parent_path();
}

// Pieces of one series share base and GUID and count up from 0; the first missing number ends the
// series.
fs::path WritePiece(const fs::path& bundle, uint32_t n, const std::string& guid, const Bytes& bytes,
                    const std::string& base = kBase) {
  const fs::path piece = bundle / PieceName(base, n, guid);
  lumo_test::WriteFileBytes(piece, bytes);
  return piece;
}

TEST(OpenImageSeries, InnerFileOpensTheSeriesWithTheNewestFirstPiece) {
  for (bool aIsNewer : {true, false}) {
    SCOPED_TRACE(aIsNewer ? "A newer" : "B newer");
    TempDir dir;
    const fs::path bundle = MakeBundle(dir);
    const fs::path a0 = WritePiece(bundle, 0, kGuidA, Plain(100));
    const fs::path a1 = WritePiece(bundle, 1, kGuidA, Plain(50));
    const fs::path b0 = WritePiece(bundle, 0, kGuidB, Plain(30));
    // The larger offset is the later time. Piece 0 alone decides which series is newest, so the
    // time of a1 is left as it is.
    lumo_test::SetMtime(a0, aIsNewer ? -10 : -100);
    lumo_test::SetMtime(b0, aIsNewer ? -100 : -10);

    auto disk = OpenDisk(bundle / kBase);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    // When B is newer, a1 must not follow b0 although its number is next, because piece names are
    // built with the chosen GUID.
    const std::vector<Storage> expected =
        aIsNewer ? std::vector<Storage>{{Str(a0), 0, 100}, {Str(a1), 100, 150}}
                 : std::vector<Storage>{{Str(b0), 0, 30}};
    EXPECT_EQ(Storages(*disk), expected);
    EXPECT_EQ(FromWide(disk->m_snapshotGuid), aIsNewer ? kGuidA : kGuidB);
    EXPECT_EQ(FromWide(disk->m_diskName), kBase);
    EXPECT_EQ(disk->m_totalSectors, aIsNewer ? 150u : 30u);
    // 64 stands for plain, and 256 is added once a piece after number 0 has been appended; B has a
    // single piece and stays at 64.
    EXPECT_EQ(disk->m_diskKind, aIsNewer ? 64 + 256 : 64);
    EXPECT_EQ(disk->m_logicalSectorSize, 512u);
    EXPECT_EQ(disk->m_physicalSectorSize, 512u);
    EXPECT_EQ(disk->m_heads, 16u);
    EXPECT_EQ(disk->m_sectorsPerTrack, 63u);
    EXPECT_EQ(disk->m_readOnly, 1);  // neither A nor B is the base snapshot
    // Opening by name fills the image list alone; storage records come from a descriptor.
    EXPECT_EQ(disk->m_storageList.GetCount(), 0);

    // The inner file and the pieces are what the disk holds open (for
    // writing, sharing only reading), claimed before the first transfer.
    HANDLE other = CreateFileW(ToWide(bundle / kBase).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A handle opened against expectation is closed, so that it cannot disturb the next open.
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    other = CreateFileW(ToWide(aIsNewer ? a0 : b0).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
}

TEST(OpenImageSeries, PathNamingAPieceReadsItsSeriesFromPieceZero) {
  TempDir dir;
  const fs::path bundle = MakeBundle(dir);
  const fs::path a0 = WritePiece(bundle, 0, kGuidA, Plain(100));
  const fs::path a1 = WritePiece(bundle, 1, kGuidA, Plain(50));
  const fs::path b0 = WritePiece(bundle, 0, kGuidB, Plain(30));
  lumo_test::SetMtime(a0, -100);  // the newest series is not the one named

  {
    // The disk lives in its own scope because it holds a0 open, and a0 is removed right after.
    auto disk = OpenDisk(a1);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Storages(*disk), (std::vector<Storage>{{Str(a0), 0, 100}, {Str(a1), 100, 150}}));
    EXPECT_EQ(FromWide(disk->m_snapshotGuid), kGuidA);
    EXPECT_EQ(FromWide(disk->m_diskName), kBase);
  }

  // Without piece 0 the series has no storages, yet the disk opens on its
  // inner file.
  fs::remove(a0);
  auto disk = OpenDisk(a1);
  ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
  // The loop ends at n = 0 before any piece is probed, so size and kind keep the zeros they were
  // reset to.
  EXPECT_EQ(disk->m_imageList.GetCount(), 0);
  EXPECT_EQ(disk->m_totalSectors, 0u);
  EXPECT_EQ(disk->m_diskKind, 0);
  // The GUID still comes from the name of a1, copied into the disk before the search for pieces
  // begins.
  EXPECT_EQ(FromWide(disk->m_snapshotGuid), kGuidA);
}

TEST(OpenImageSeries, KindAndSizeComeFromThePieces) {
  // 4161 * 1008 = 4194288 sectors. Five more do not complete a cylinder, so the last case still
  // expects 4161.
  const uint64_t big = 4161 * kCylinderSectors;
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    // 32 for expanding or 64 for plain, taken from the last piece, plus 256 when there is more
    // than one piece.
    uint16_t kind;
    uint64_t sectors;
    // Sectors / 16 / 63, rounded down at both steps: 6144 gives 384, then 6; 5000 gives 312, then
    // 4; 100 gives 6, then 0.
    uint64_t cylinders;
  } cases[] = {
      {"two expanding", {Expanding(2048), Expanding(4096)}, 32 + 256, 6144, 6},
      {"one plain", {Plain(100)}, 64, 100, 0},
      {"one expanding", {Expanding(5000)}, 32, 5000, 4},
      {"kind of the last piece", {Expanding(big), Plain(5)}, 64 + 256, big + 5, 4161},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path bundle = MakeBundle(dir);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      WritePiece(bundle, static_cast<uint32_t>(i), kGuidA, c.pieces[i]);
    }
    auto disk = OpenDisk(bundle / kBase);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk->m_diskKind, c.kind);
    EXPECT_EQ(disk->m_totalSectors, c.sectors);
    EXPECT_EQ(disk->m_cylinders, c.cylinders);
    EXPECT_EQ(disk->m_imageList.GetCount(), static_cast<int32_t>(c.pieces.size()));
  }
}

// A piece that exists but cannot be opened gives no disk, whichever file of
// the series is named: skipped, it would move every later piece down onto
// its sectors; the piece named alone would do the same.
TEST(OpenImageSeries, PieceThatCannotBeOpenedFailsTheSeries) {
  TempDir dir;
  const fs::path bundle = MakeBundle(dir);
  const std::string base = lumo::kBaseSnapshotGuid;
  WritePiece(bundle, 0, base, Plain(100));
  // A directory passes the attribute check, so the loop does not take it for the end of the
  // series, and then the probe fails on it.
  fs::create_directory(bundle / PieceName(kBase, 1, base));  // exists, cannot be opened
  const fs::path a2 = WritePiece(bundle, 2, base, Plain(50));
  for (const fs::path& path : {bundle / kBase, a2}) {
    SCOPED_TRACE(path.filename().string());
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    auto disk = OpenDisk(path);
    // Named directly, a2 would make a valid lone image of 50 sectors, so this also checks that a
    // refused series is not followed by the lone-image attempt.
    EXPECT_EQ(disk->m_hFile, INVALID_HANDLE_VALUE);
    // Piece 0 was already in the list when piece 1 failed; FreeImageList has to take it out again.
    EXPECT_EQ(disk->m_imageList.GetCount(), 0);
    EXPECT_EQ(cell, ERR_OPEN_FAILED);
  }
}

// Without a descriptor nothing says where a child snapshot's parent is: its
// pieces alone would read zeros where the parent holds data, and a partial
// write would fill a new block with those zeros.
TEST(OpenImageSeries, OnlyTheBaseSnapshotsSeriesIsWritable) {
  struct Case {
    // The GUID text as it appears in the piece's name. The base snapshot is recognised without
    // regard to letter case.
    std::string guid;
    bool writable;
  } cases[] = {{lumo::kBaseSnapshotGuid, true},
               {"{5FBAABE3-6958-40FF-92A7-860E329AAB41}", true},
               {kGuidA, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    TempDir dir;
    const fs::path bundle = MakeBundle(dir);
    lumo_test::ExpandingImage child;
    child.totalSectors = 4096;
    const fs::path piece = WritePiece(bundle, 0, c.guid, child.Build());
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    {
      // The inner scope closes the disk before the piece's bytes are read back.
      auto disk = OpenDisk(bundle / kBase);
      ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
      const Bytes data = lumo_test::Pattern(3, 0, 1);
      EXPECT_EQ(disk->Write(100, data.data(), 1), c.writable ? 1u : 0u);
      EXPECT_EQ(cell, c.writable ? 0 : ERR_READ_ONLY);
    }
    // The file must be unchanged exactly when the series is read-only: a refused write leaves
    // every byte, an accepted one must show.
    EXPECT_EQ(lumo_test::ReadFileBytes(piece) == child.Build(), !c.writable);
  }
}

TEST(OpenImageSeries, EqualTimesTakeTheFirstEnumerated) {
  TempDir dir;
  const fs::path bundle = MakeBundle(dir);
  const fs::path a0 = WritePiece(bundle, 0, kGuidA, Plain(10));
  const fs::path b0 = WritePiece(bundle, 0, kGuidB, Plain(20));
  // Copying the time makes the two equal to the last tick, which two separate writes would not
  // guarantee.
  fs::last_write_time(b0, fs::last_write_time(a0));

  // Enumeration order belongs to the file system, so the test lists the directory itself and does
  // not assume that A comes first.
  std::vector<std::string> enumerated;
  WIN32_FIND_DATAW entry;
  HANDLE search =
      FindFirstFileW(ToWide(bundle / (std::string(kBase) + ".0.*.hds")).c_str(), &entry);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    enumerated.push_back(FromWide(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  ASSERT_EQ(enumerated.size(), 2u);
  const std::string first = enumerated[0] == a0.filename().string() ? kGuidA : kGuidB;

  auto disk = OpenDisk(bundle / kBase);
  ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FromWide(disk->m_snapshotGuid), first);
  // The two sizes differ so that the total also tells which series was opened.
  EXPECT_EQ(disk->m_totalSectors, first == kGuidA ? 10u : 20u);
}

// Without its inner file a piece may be a child's, whose parent only the
// descriptor names: written alone, a partly written block would hold zeros
// where the parent has data once the piece is back in its bundle.
TEST(OpenSingleImage, LonePieceCopiedOutOfItsBundleIsReadOnly) {
  // The base snapshot's GUID, which leaves a series writable, makes no difference here: both
  // copies must be read-only.
  for (const char* guid : {kGuidA, lumo::kBaseSnapshotGuid}) {
    SCOPED_TRACE(guid);
    TempDir dir;
    const std::string name = PieceName(kBase, 0, guid);
    lumo_test::WriteFileBytes(dir / name, Expanding(4096));
    auto disk = OpenDisk(dir / name);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    // The series found the piece but no inner file; nothing of it is left.
    EXPECT_EQ(Storages(*disk), (std::vector<Storage>{{kLent, 0, 4096}}));
    CLumoFileBase* image = nullptr;
    disk->m_imageList.GetAt(0, &image);
    // The image borrows the disk's handle, since a second read-write handle on the same file could
    // not be opened beside it.
    EXPECT_EQ(image->m_hFile, disk->m_hFile);
    // The whole file name, not the base: OpenSingleImage overwrites the name and clears the GUID
    // that the failed series attempt had stored.
    EXPECT_EQ(FromWide(disk->m_diskName), name);
    EXPECT_EQ(FromWide(disk->m_snapshotGuid), "");
    EXPECT_EQ(disk->m_diskKind, 32);
    EXPECT_EQ(disk->m_totalSectors, 4096u);
    EXPECT_EQ(disk->m_cylinders, 4u);
    EXPECT_EQ(disk->m_logicalSectorSize, 512u);
    EXPECT_EQ(disk->m_readOnly, 1);
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    const Bytes data = lumo_test::Pattern(3, 2040, 16);
    EXPECT_EQ(disk->Write(2040, data.data(), 16), 0u);
    EXPECT_EQ(cell, ERR_READ_ONLY);
    Bytes back(data.size());
    // The read still works on a read-only disk, and sectors with nothing allocated come back as
    // zeros.
    EXPECT_EQ(disk->Read(2040, back.data(), 16), 16u);
    EXPECT_EQ(back, Bytes(data.size(), 0));
    disk.reset();
    EXPECT_EQ(lumo_test::ReadFileBytes(dir / name), Expanding(4096));
  }
}

// A descriptor that exists but cannot be opened even for reading still
// governs the bundle: the series beside it opens, but only for reading.
TEST(OpenImageSeries, SeriesUnderAnUnreadableDescriptorIsReadOnly) {
  TempDir dir;
  const fs::path bundle = MakeBundle(dir);
  // The base snapshot's series would be writable on its own, so the read-only result below can
  // come from the descriptor alone.
  const fs::path piece = WritePiece(bundle, 0, lumo::kBaseSnapshotGuid, Plain(100));
  fs::create_directory(bundle / "DiskDescriptor.xml");  // opens neither way
  int32_t cell = 0;
  {
    lumo_test::ErrorCellGuard registered(&cell);
    auto disk = OpenDisk(bundle / kBase);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk->m_totalSectors, 100u);
    EXPECT_EQ(disk->m_readOnly, 1);
    const Bytes data = lumo_test::Pattern(4, 0, 1);
    EXPECT_EQ(disk->Write(0, data.data(), 1), 0u);
    // The failed descriptor open stores ERR_OPEN_FAILED while the disk is being opened; the
    // refused write then replaces it in the cell.
    EXPECT_EQ(cell, ERR_READ_ONLY);
  }
  EXPECT_EQ(lumo_test::ReadFileBytes(piece), Plain(100));
}

TEST(OpenSingleImage, SizeOfALoneImage) {
  // 4194293 sectors: / 16 gives 262143, / 63 gives 4161, and the five extra sectors are lost in
  // the rounding.
  const uint64_t big = 4161 * kCylinderSectors + 5;
  Bytes shortExpanding = Expanding(5000);
  shortExpanding.resize(64);  // the header alone: its size still counts
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t kind;
    // Plain files count whole sectors: 1000000 / 512 gives 1953, dropping the last 64 bytes.
    // Expanding images take the number from the header, however short the file is.
    uint64_t sectors;
    uint64_t cylinders;
  } cases[] = {
      {"plain, not whole sectors", Bytes(1000000, 0x5A), 64, 1953, 1},
      {"expanding, header only", shortExpanding, 32, 5000, 4},
      {"expanding, 4161 cylinders and a bit", Expanding(big), 32, big, 4161},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    lumo_test::WriteFileBytes(dir / "lone.hds", c.bytes);
    auto disk = OpenDisk(dir / "lone.hds");
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Storages(*disk), (std::vector<Storage>{{kLent, 0, c.sectors}}));
    EXPECT_EQ(disk->m_diskKind, c.kind);
    EXPECT_EQ(disk->m_totalSectors, c.sectors);
    EXPECT_EQ(disk->m_cylinders, c.cylinders);
    EXPECT_EQ(FromWide(disk->m_diskName), "lone.hds");
  }
}

TEST(OpenImageSeries, CapitalHdsIsNotAPieceName) {
  // The search for the ".hds" suffix respects case, so this name is not parsed as a piece but
  // taken as the name of an inner file.
  const std::string capital = "d.hdd.0." + std::string(kGuidA) + ".HDS";
  for (bool seriesOfTheWholeName : {false, true}) {
    SCOPED_TRACE(seriesOfTheWholeName ? "series of the whole name" : "lone image");
    TempDir dir;
    const fs::path bundle = MakeBundle(dir, "d.hdd");
    lumo_test::WriteFileBytes(bundle / capital, Plain(30));
    // Makes the capital name a base of its own, followed by ".0.", GUID B and ".hds". The size of
    // 40 against 30 shows which file supplied the sectors.
    if (seriesOfTheWholeName) WritePiece(bundle, 0, kGuidB, Plain(40), capital);
    auto disk = OpenDisk(bundle / capital);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(FromWide(disk->m_diskName), capital);
    if (seriesOfTheWholeName) {
      EXPECT_EQ(FromWide(disk->m_snapshotGuid), kGuidB);
      EXPECT_EQ(Storages(*disk),
                (std::vector<Storage>{{Str(bundle / PieceName(capital, 0, kGuidB)), 0, 40}}));
    } else {
      // GUID A in the file's name is not picked up, because the lone-image path leaves the GUID
      // empty.
      EXPECT_EQ(FromWide(disk->m_snapshotGuid), "");
      EXPECT_EQ(Storages(*disk), (std::vector<Storage>{{kLent, 0, 30}}));
    }
  }
}

TEST(OpenByName, ReadOnlyFileMakesAReadOnlyDisk) {
  // Where the read-only attribute does not stop writing, the opens below would not meet the
  // condition being tested.
  if (!lumo_test::ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files are writable here";
  for (bool lone : {true, false}) {
    SCOPED_TRACE(lone ? "lone image" : "series with a read-only inner file");
    TempDir dir;
    const fs::path bundle = MakeBundle(dir);
    const fs::path piece = WritePiece(bundle, 0, kGuidA, Plain(100));
    fs::path path = bundle / kBase;
    if (lone) {
      path = dir / "lone.hds";
      // The new name carries no GUID and no piece number, so the series attempt finds nothing and
      // the file opens as a lone image.
      fs::rename(piece, path);
    }
    // In the series case this marks the inner file and leaves the piece itself writable.
    lumo_test::SetReadOnly(path, true);
    auto disk = OpenDisk(path);
    ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk->m_readOnly, 1);
    EXPECT_EQ(disk->m_imageList.GetCount(), 1);
    int32_t cell = 0;
    lumo_test::ErrorCellGuard registered(&cell);
    const Bytes data = lumo_test::Pattern(9, 0, 1);
    EXPECT_EQ(disk->Write(0, data.data(), 1), 0u);
    EXPECT_EQ(cell, ERR_READ_ONLY);
    // Closing and opening again keeps it read-only, even once writable.
    disk->Close();
    // The attribute is cleared while the disk is closed, so the second open finds a writable file
    // and the refusal must come from the disk's remembered state.
    lumo_test::SetReadOnly(path, false);
    ASSERT_EQ(disk->Open(), 1);
    EXPECT_EQ(disk->Write(0, data.data(), 1), 0u);
    disk.reset();
    EXPECT_EQ(lumo_test::ReadFileBytes(lone ? path : piece), Plain(100));
  }
}

TEST(OpenByName, BraceInADirectoryIsNoGuid) {
  TempDir dir;
  // The name looks like a piece but carries no GUID of its own.
  const fs::path bundle = MakeBundle(dir, "{vm}");
  const fs::path file = bundle / "d.hdd.0.hds";
  // The inner file exists, so a series wrongly derived from the brace in the directory would find
  // a file to open; only the lack of a GUID in the name rules it out.
  lumo_test::WriteFileBytes(bundle / "d.hdd", {});
  lumo_test::WriteFileBytes(file, Plain(64));
  auto disk = OpenDisk(file);
  ASSERT_NE(disk->m_hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Storages(*disk), (std::vector<Storage>{{kLent, 0, 64}}));
  EXPECT_EQ(FromWide(disk->m_snapshotGuid), "");
}

TEST(OpenByName, NothingToOpen) {
  TempDir dir;
  MakeBundle(dir);
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);
  // A missing file beside the bundle, a missing file inside it, and a path with no directory part,
  // which both name-based strategies refuse before touching any file.
  for (const WString& path : {dir.Wide("missing.hds"), ToWide(dir / kBase / "none"),
                              ToWide(std::string("no-separator.hds"))}) {
    CLumoFile disk(path.c_str(), nullptr, 0, 0, 0, nullptr);
    EXPECT_EQ(disk.m_hFile, INVALID_HANDLE_VALUE) << FromWide(path.c_str());
    EXPECT_EQ(disk.m_imageList.GetCount(), 0);
  }
  // Finding nothing is not reported as an error: the lone-image attempt stores a code for a
  // sharing violation, not for a missing file.
  EXPECT_EQ(cell, 0);
}

}  // namespace
