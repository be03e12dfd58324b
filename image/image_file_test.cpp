/*
 * Exercises CLumoFileBase against real files in a temporary directory, first as a lone image and
 * then as the top of a snapshot chain. A typical test builds its files, sets up an image,
 * transfers sectors, and compares the returned count, the data and the error code in cell_. Where
 * a second failure must show its own code, cell_ is first put back to 0. Chain supplies the three
 * linked files that the snapshot tests share. Some checks have to wait until the image is
 * destroyed, because that is when it writes back what is pending and closes its handles.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/guid.h"
#include "image/image_format.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

namespace lumo_test {
namespace {

using PlainImage = ImageTest;

// The inner scope destroys the image before the file is compared, so the last check sees what
// really reached the disk. The update covers sectors 10 to 14, bytes 5120 to 7679; the bytes
// around it must stay as they were.
TEST_F(PlainImage, ReadsAndWritesInPlaceAndKeepsTheDataAfterDestruction) {
  TempDir dir;
  const Bytes original = Pattern(1, 0, 64);
  WriteFileBytes(dir / "p.hds", original);
  const Bytes update = Pattern(2, 10, 5);
  {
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
  std::copy(update.begin(), update.end(), expected.begin() + 10 * 512);
  EXPECT_EQ(ReadFileBytes(dir / "p.hds"), expected);
  EXPECT_EQ(cell_, 0);
}

// Sectors 6 to 9 are asked of an 8-sector file. Sectors 6 and 7 exist, yet the result is 0 and not
// 2: a short read counts as a failure of the whole request.
TEST_F(PlainImage, ReadPastTheEndFailsWithNothingCounted) {
  TempDir dir;
  WriteFileBytes(dir / "p.hds", Pattern(1, 0, 8));
  auto image = MakeImage(dir.Wide("p.hds"), 8);
  Bytes got(4 * 512);
  EXPECT_EQ(image->ReadBlocks(6, got.data(), 4), 0u);
  EXPECT_EQ(cell_, ERR_READ_FAILED);
}

TEST_F(PlainImage, ReadOnlyFileOpensForReadingAndStaysReadOnly) {
  if (!ReadOnlyIsEnforced()) GTEST_SKIP() << "read-only files are writable here (Wine run by root)";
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
  cell_ = 0;
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_READ_ONLY);
  image.reset();
  EXPECT_EQ(ReadFileBytes(dir / "p.hds"), original);
}

// A failed open is not remembered. Each transfer tries again, so the same image object starts to
// work once the file exists.
TEST_F(PlainImage, MissingFileFailsEachTransferUntilItAppears) {
  TempDir dir;
  auto image = MakeImage(dir.Wide("p.hds"), 8);
  Bytes got(512);
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  // Cleared so that the code checked after the write can only come from the write.
  cell_ = 0;
  EXPECT_EQ(image->WriteBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  WriteFileBytes(dir / "p.hds", Pattern(4, 0, 8));
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);
  EXPECT_EQ(got, Pattern(4, 0, 1));
}

// With neither a path nor a handle there is nothing to open. The transfer reports this by its
// count alone and leaves cell_ untouched.
TEST_F(PlainImage, EmptyPathWithoutHandleFailsWithoutCode) {
  CLumoFileBase image;
  const WString empty;
  image.Setup(empty.c_str(), 0, 8, 2048, 512, nullptr, 1, INVALID_HANDLE_VALUE);
  Bytes got(512);
  EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 0u);
  EXPECT_EQ(cell_, 0);
}

TEST_F(PlainImage, LentHandleIsUsedAndSurvivesTheImage) {
  TempDir dir;
  const Bytes original = Pattern(5, 0, 16);
  WriteFileBytes(dir / "p.hds", original);
  const WString path = dir.Wide("p.hds");
  // Sharing for reading only means that a second open for writing would fail while this handle
  // lives. The write below can therefore succeed only through the lent handle.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    CLumoFileBase image;
    // No file name is passed here, so the handle is the image's one way to the data.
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
  EXPECT_TRUE(CloseHandle(handle));
}

// A header the image refuses fails the open but leaves the lent handle
// open; the next transfer reads the header through it afresh.
TEST_F(PlainImage, FailedOpenKeepsALentHandleAndRetries) {
  // Version 3 is above what the header decoder accepts, while the rest of the layout is valid.
  // Changing that one field is then enough to make the next open succeed.
  TempDir dir;
  ExpandingImage layout;
  layout.version = 3;
  layout.totalSectors = 2048;
  layout.blocks = {{0, Pattern(7, 0, 2048)}};
  WriteFileBytes(dir / "e.hds", layout.Build());
  HANDLE handle =
      CreateFileW(dir.Wide("e.hds").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  {
    CLumoFileBase image;
    image.Setup(kOpenFromParent, 0, 2048, 2048, 512, nullptr, 1, handle);
    Bytes got(512);
    EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
    // Mend the version through the same handle.
    LARGE_INTEGER at;
    at.QuadPart = lumo::kOffVersion;
    // The version field is little-endian, so these bytes store the value 2.
    const uint8_t two[4] = {2, 0, 0, 0};
    DWORD put = 0;
    ASSERT_TRUE(SetFilePointerEx(handle, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(handle, two, 4, &put, nullptr));
    // The same image object succeeds without another Setup, which shows that neither the failure
    // nor the old header was kept.
    EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 1u);
    EXPECT_EQ(got, Pattern(7, 0, 1));
  }
  EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(PlainImage, LongPathOrGuidIsRefusedNotCut) {
  TempDir dir;
  WriteFileBytes(dir / "p.hds", Pattern(1, 0, 8));
  // A path one unit too long for the buffer whose cut form would name a file.
  WString longPath = dir.Wide("p.hds");
  // Pads the path to exactly 32768 units, not counting the terminator.
  longPath.append(32768 - longPath.size(), WCHAR('x'));
  CLumoFileBase image;
  // Setup reports the refusal at once by returning 0, and the later read must fail too: a refused
  // Setup may not leave a half-configured image that opens something.
  EXPECT_EQ(image.Setup(longPath.c_str(), 0, 8, 2048, 512, nullptr, 1, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  Bytes got(512);
  EXPECT_EQ(image.ReadBlocks(0, got.data(), 1), 0u);

  cell_ = 0;
  // The path is good this time, so the overlong GUID text alone causes the refusal.
  const std::string longGuid(64, 'a');
  CLumoFileBase other;
  EXPECT_EQ(other.Setup(dir.Wide("p.hds").c_str(), 0, 8, 2048, 512, longGuid.c_str(), 1,
                        INVALID_HANDLE_VALUE),
            0);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  EXPECT_EQ(other.ReadBlocks(0, got.data(), 1), 0u);
}

// base.hds (snapshot A) <- mid.hds (B) <- top.hds (C), four blocks each:
// base holds blocks 0 and 2, mid block 1, top block 3.
struct Chain {
  static constexpr uint64_t kSectors = 4 * 2048;
  TempDir dir;
  std::vector<ImageRecord> images = {
      {kGuidA, "base.hds"}, {kGuidB, "mid.hds"}, {kGuidC, "top.hds"}};
  // Each record pairs a snapshot with its parent; the base has an empty parent, which ends the
  // chain.
  std::vector<ShotRecord> shots = {{kGuidA, ""}, {kGuidB, kGuidA}, {kGuidC, kGuidB}};

  // Each file gets its own seed, so the data read back tells which file it came from.
  Chain() {
    Write("base.hds", {0, 2}, 1);
    Write("mid.hds", {1}, 2);
    Write("top.hds", {3}, 3);
  }
  void Write(const std::string& name, const std::vector<uint32_t>& blocks, uint32_t seed) {
    ExpandingImage layout;
    layout.totalSectors = kSectors;
    // The pattern is made for the block's place on the disk, not in the file: block 3 starts at
    // sector 3 * 2048 = 6144. A block read from the wrong place therefore doesn't match either.
    for (uint32_t b : blocks) layout.blocks.push_back({b, Pattern(seed, b * 2048ull, 2048)});
    WriteFileBytes(dir / name, layout.Build());
  }
  // The GUID passed is that of top's parent, not top's own, hence mid's as the default.
  std::unique_ptr<CLumoFileBase> Top(const std::string& parentGuid = kGuidB) {
    return MakeImage(dir.Wide("top.hds"), kSectors, parentGuid, images, shots);
  }
  // What the whole chain reads.
  static Bytes Expected() {
    Bytes out = Pattern(1, 0, 2048);
    for (const Bytes& b :
         {Pattern(2, 2048, 2048), Pattern(1, 4096, 2048), Pattern(3, 6144, 2048)}) {
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
};

// Share mode 0 makes the open fail while another handle has the file open for reading or writing,
// so success proves that the image closed it.
HANDLE OpenExclusive(const WString& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

using SnapshotChain = ImageTest;

// One read spans all four blocks, so a single request has to be split between three files. Block 0
// is missing from top and mid and comes from base, two levels down.
TEST_F(SnapshotChain, ReadFallsThroughToEachAncestor) {
  Chain chain;
  auto top = chain.Top();
  Bytes got(Chain::kSectors * 512);
  EXPECT_EQ(top->ReadBlocks(0, got.data(), Chain::kSectors), Chain::kSectors);
  EXPECT_EQ(got, Chain::Expected());
  EXPECT_EQ(cell_, 0);
  // Ancestors are held for reading only: another reader that shuts out
  // writers still gets in.
  for (const char* name : {"base.hds", "mid.hds"}) {
    HANDLE reader = CreateFileW(chain.dir.Wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << name;
    CloseHandle(reader);
  }
}

TEST_F(SnapshotChain, ParentGuidThatIsNoGuidMakesABaseImage) {
  const std::string guid(kGuidB);
  // A GUID in braces has 38 characters; the first two texts are one short and one too long.
  for (const std::string& parent :
       {guid.substr(0, 37), guid + "}", std::string(lumo::kNullGuid), std::string()}) {
    SCOPED_TRACE(parent);
    Chain chain;
    // A record for the odd text too, so that following it would show.
    chain.images.push_back({parent, "mid.hds"});
    auto top = chain.Top(parent);
    // Filled with 0xEE so that zeros can only come from the read. Block 1 is in mid, so following
    // the parent would give seed 2 data instead.
    Bytes got(2048 * 512, 0xEE);
    EXPECT_EQ(top->ReadBlocks(2048, got.data(), 2048), 2048u);
    EXPECT_EQ(got, Zeros(2048));
    EXPECT_EQ(cell_, 0);
  }
}

// The links are checked when the image is opened, so a missing record stops even transfers that
// need no parent. A missing parent file, as in the next test, shows only when a read reaches for
// it.
TEST_F(SnapshotChain, ParentWithoutImageRecordFailsEveryTransferBeforeReading) {
  Chain chain;
  chain.images.erase(chain.images.begin() + 1);  // mid's record
  auto top = chain.Top();
  Bytes got(512, 0xEE);
  // Block 3 is top's own, yet nothing is read.
  EXPECT_EQ(top->ReadBlocks(3 * 2048, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  EXPECT_EQ(got, Bytes(512, 0xEE));
  cell_ = 0;
  EXPECT_EQ(top->WriteBlocks(3 * 2048, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
}

TEST_F(SnapshotChain, MissingParentFileFailsOnlyTheReadsThatNeedIt) {
  Chain chain;
  fs::remove(chain.dir / "mid.hds");
  auto top = chain.Top();
  Bytes got(2048 * 512);
  EXPECT_EQ(top->ReadBlocks(3 * 2048, got.data(), 2048), 2048u);
  EXPECT_EQ(got, Pattern(3, 3 * 2048, 2048));
  EXPECT_EQ(cell_, 0);
  // Blocks 2 and 3: the first needs the parent.
  EXPECT_EQ(top->ReadBlocks(2 * 2048, got.data(), 2048), 0u);
  EXPECT_EQ(cell_, ERR_READ_FAILED);
}

TEST_F(SnapshotChain, ParentFileNameMayNameOnlyAFileBesideTheChild) {
  for (const std::string name : {"../mid.hds", "sub/mid.hds", "..", ""}) {
    SCOPED_TRACE(name);
    Chain chain;
    // Entry 1 is mid's record, the file that top looks for first.
    chain.images[1].file = name;
    cell_ = 0;
    auto top = chain.Top();
    Bytes got(512);
    EXPECT_EQ(top->ReadBlocks(0, got.data(), 1), 0u);
    // The open code shows that the name is refused while top is being opened, before a read goes
    // looking for the file.
    EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  }
}

// The parent is looked for in the directory part of the child's path, and a bare file name has
// none. Making that directory current lets top.hds itself be found, so the failure comes from the
// parent lookup.
TEST_F(SnapshotChain, ChildPathWithoutSeparatorCannotFindItsParent) {
  Chain chain;
  const fs::path before = fs::current_path();
  fs::current_path(chain.dir.path());
  auto top =
      MakeImage(ToWide(std::string("top.hds")), Chain::kSectors, kGuidB, chain.images, chain.shots);
  Bytes got(512);
  EXPECT_EQ(top->ReadBlocks(3 * 2048, got.data(), 1), 0u);
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  // The image goes first, then the current directory is restored, because Windows keeps the
  // current directory in use and it could not be removed with the Chain.
  top.reset();
  fs::current_path(before);
}

TEST_F(SnapshotChain, CycleOrTooDeepChainIsRefused) {
  struct Case {
    const char* name;
    std::vector<ShotRecord> shots;
    bool opens;
  };
  // GUIDs of the form {nnnnnnnn-0000-4000-8000-000000000000}.
  auto guid = [](int n) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-000000000000}", n);
    return std::string(text);
  };
  // Builds a straight chain in which each GUID has the next as parent and the last has none:
  // line(2) gives 1 -> 2 and 2 -> nothing.
  auto line = [&](int ancestors) {
    std::vector<ShotRecord> shots;
    for (int i = 1; i <= ancestors; ++i)
      shots.push_back({guid(i), i == ancestors ? "" : guid(i + 1)});
    return shots;
  };
  // The last two cases sit on either side of the limit: 1024 ancestors still open, one more does
  // not.
  const Case cases[] = {
      {"self", {{guid(1), guid(1)}}, false},
      {"loop of three", {{guid(1), guid(2)}, {guid(2), guid(3)}, {guid(3), guid(1)}}, false},
      {"loop in upper case",
       {{guid(1), guid(2)}, {guid(2), "{00000001-0000-4000-8000-000000000000}"}},
       false},
      {"1024 ancestors", line(1024), true},
      {"1025 ancestors", line(1025), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 2048;
    layout.blocks = {{0, Pattern(5, 0, 2048)}};
    WriteFileBytes(dir / "top.hds", layout.Build());
    std::vector<ImageRecord> images;
    // Every ancestor needs an image record, or the open would fail for that reason instead. They
    // can all name the same file because the read below needs none of them.
    for (const auto& s : c.shots) images.push_back({s.guid, "top.hds"});
    cell_ = 0;
    // The image's own block needs no ancestor: only the chain check decides.
    auto top = MakeImage(dir.Wide("top.hds"), 2048, guid(1), images, c.shots);
    Bytes got(512);
    EXPECT_EQ(top->ReadBlocks(0, got.data(), 1), c.opens ? 1u : 0u);
    EXPECT_EQ(cell_, c.opens ? 0 : ERR_OPEN_FAILED);
  }
}

// Sector 5 lies in block 0, which top lacks. Writing it gives top a whole block of its own: base's
// data with that one sector replaced.
TEST_F(SnapshotChain, DestroyingTheChildWritesBackAndClosesTheWholeChain) {
  Chain chain;
  auto top = chain.Top();
  Bytes got(2048 * 512);
  ASSERT_EQ(top->ReadBlocks(0, got.data(), 2048), 2048u);  // opens mid and base
  const Bytes sector = Pattern(8, 0, 1);
  ASSERT_EQ(top->WriteBlocks(5, sector.data(), 1), 1u);
  // Nothing reaches the file before the image goes.
  EXPECT_EQ(EntryOnDisk(chain.dir / "top.hds", 0), 0u);
  // Taken before the image goes, to show that closing the chain leaves the ancestors' files
  // unchanged.
  const Bytes baseBefore = ReadFileBytes(chain.dir / "base.hds");
  const Bytes midBefore = ReadFileBytes(chain.dir / "mid.hds");
  top.reset();
  for (const char* name : {"top.hds", "mid.hds", "base.hds"}) {
    HANDLE h = OpenExclusive(chain.dir.Wide(name));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " is still held";
    CloseHandle(h);
  }
  const Bytes topFile = ReadFileBytes(chain.dir / "top.hds");
  // The first table entry, which in this format holds the block's position in the file in sectors;
  // Slice can use it directly.
  const uint32_t entry = Le32At(topFile, 64);
  ASSERT_NE(entry, 0u);
  Bytes expected = Pattern(1, 0, 2048);
  std::copy(sector.begin(), sector.end(), expected.begin() + 5 * 512);
  EXPECT_EQ(Slice(topFile, entry, 2048), expected);
  EXPECT_EQ(ReadFileBytes(chain.dir / "base.hds"), baseBefore);
  EXPECT_EQ(ReadFileBytes(chain.dir / "mid.hds"), midBefore);
}

// An image already marked in use can still be read, but writes are refused with the read-only
// code.
TEST_F(SnapshotChain, InUseImageRefusesWritesAndWritesNothingBack) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 2048;
  layout.inUse = lumo::kInUseMarked;
  layout.flags = lumo::HEADER_FLAG_EMPTY;
  WriteFileBytes(dir / "i.hds", layout.Build());
  const Bytes before = ReadFileBytes(dir / "i.hds");
  {
    auto image = MakeImage(dir.Wide("i.hds"), 2048);
    const Bytes data = Pattern(1, 0, 1);
    EXPECT_EQ(image->WriteBlocks(0, data.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_READ_ONLY);
    // The refused write must not alter the header copy in memory either, so the flag is still
    // there.
    EXPECT_EQ(lumo::LoadLe32(image->m_header + lumo::kOffFlags), lumo::HEADER_FLAG_EMPTY);
    Bytes got(512, 0xEE);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);
    EXPECT_EQ(got, Zeros(1));
  }
  // Compared after destruction, so a write-back of the header or the table on closing would show.
  EXPECT_EQ(ReadFileBytes(dir / "i.hds"), before);
}

}  // namespace
}  // namespace lumo_test
