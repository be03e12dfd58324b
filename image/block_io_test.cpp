#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/image_format.h"
#include "image/image_test_support.h"
#include "tests/fixture.h"

#ifndef _WIN32
#include "platform/platform_test_helper.h"
#endif

namespace lumo_test {
namespace {

using ExpandingRead = ImageTest;

// Block 0 unallocated, block 1 allocated; a read across the boundary. The
// empty mark changes nothing: a peer writing into a new image may leave it.
TEST_F(ExpandingRead, AcrossUnallocatedAndAllocatedBlocks) {
  for (const bool empty : {false, true}) {
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 4 * 2048;
    layout.flags = empty ? lumo::HEADER_FLAG_EMPTY : 0;
    layout.blocks = {{1, Pattern(7, 2048, 2048)}};
    WriteFileBytes(dir / "e.hds", layout.Build());
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
    Bytes got(16 * 512, 0xEE);
    EXPECT_EQ(image->ReadBlocks(2040, got.data(), 16), 16u);
    Bytes expected = Zeros(8);
    const Bytes tail = Pattern(7, 2048, 8);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected) << "empty flag " << empty;
    EXPECT_EQ(cell_, 0);
  }
}

TEST_F(ExpandingRead, ZeroCountMovesNothing) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 2048;
  layout.flags = lumo::HEADER_FLAG_EMPTY;
  WriteFileBytes(dir / "e.hds", layout.Build());
  {
    auto image = MakeImage(dir.Wide("e.hds"), 2048);
    uint8_t byte = 0xEE;
    EXPECT_EQ(image->ReadBlocks(0, &byte, 0), 0u);
    EXPECT_EQ(image->WriteBlocks(0, &byte, 0), 0u);
    EXPECT_EQ(byte, 0xEE);
  }
  // Even a write of nothing clears the flag, and that reaches the file.
  const Bytes file = ReadFileBytes(dir / "e.hds");
  EXPECT_EQ(Le32At(file, lumo::kOffFlags), 0u);
  EXPECT_EQ(file.size(), layout.Build().size());
}

TEST_F(ExpandingRead, EntryInsideHeaderOrTableIsNotRead) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 200 * 2048;  // a table of 800 bytes: sector 1 is inside it
  Bytes file = layout.Build();
  lumo::StoreLe32(file.data() + 64, 1);
  WriteFileBytes(dir / "e.hds", file);
  {
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
    Bytes got(512, 0xEE);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_READ_FAILED);
    EXPECT_EQ(got, Bytes(512, 0xEE));
    // Such a block would be written over the table: the image is read-only.
    const Bytes data = Pattern(1, 0, 1);
    EXPECT_EQ(image->WriteBlocks(0, data.data(), 1), 0u);
    EXPECT_EQ(cell_, ERR_READ_ONLY);
  }
  EXPECT_EQ(ReadFileBytes(dir / "e.hds"), file);
}

// A table whose blocks share bytes: the sound blocks read, every write is
// refused and the file stays as it was.
TEST_F(ExpandingRead, OverlappingBlocksMakeTheImageReadOnly) {
  struct Case {
    const char* what;
    uint32_t second;  // entry of block 1; block 0 is at sector 2048
  } cases[] = {{"half a block apart", 2048 + 1024}, {"the same place", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 4 * 2048;
    layout.blocks = {{0, Pattern(1, 0, 2048)}, {3, Pattern(3, 0, 2048)}};
    Bytes file = layout.Build();
    lumo::StoreLe32(file.data() + 64 + 4, c.second);
    WriteFileBytes(dir / "e.hds", file);
    {
      auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
      Bytes got(2048 * 512);
      EXPECT_EQ(image->ReadBlocks(3 * 2048, got.data(), 2048), 2048u);
      EXPECT_EQ(got, Pattern(3, 0, 2048));
      const Bytes data = Pattern(9, 0, 8);
      for (uint64_t sector : {0ull, 2048ull, 3 * 2048ull, 2 * 2048ull}) {
        cell_ = 0;
        EXPECT_EQ(image->WriteBlocks(sector, data.data(), 8), 0u) << sector;
        EXPECT_EQ(cell_, ERR_READ_ONLY);
      }
    }
    EXPECT_EQ(ReadFileBytes(dir / "e.hds"), file);
  }
}

using ExpandingWrite = ImageTest;

TEST_F(ExpandingWrite, ZerosIntoAFreshBaseImageAllocateNothing) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 4 * 2048;
  layout.flags = lumo::HEADER_FLAG_EMPTY;
  WriteFileBytes(dir / "e.hds", layout.Build());
  const uintmax_t size = fs::file_size(dir / "e.hds");
  {
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
    const Bytes zeros = Zeros(2048);
    EXPECT_EQ(image->WriteBlocks(0, zeros.data(), 2048), 2048u);
    EXPECT_EQ(image->WriteBlocks(3000, zeros.data(), 100), 100u);
    Bytes got(2048 * 512, 0xEE);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 2048), 2048u);
    EXPECT_EQ(got, zeros);
  }
  EXPECT_EQ(fs::file_size(dir / "e.hds"), size);
  EXPECT_EQ(EntryOnDisk(dir / "e.hds", 0), 0u);
  EXPECT_EQ(EntryOnDisk(dir / "e.hds", 1), 0u);
}

// Entries of the first two blocks appended after a data area at sector D.
TEST_F(ExpandingWrite, AppendedBlocksGetEntriesInTheMagicsUnit) {
  struct Case {
    std::string magic;
    uint32_t first;
    uint32_t second;
  } cases[] = {{"WithoutFreeSpace", 2048, 4096}, {"WithouFreSpacExt", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    TempDir dir;
    ExpandingImage layout;
    layout.magic = c.magic;
    layout.totalSectors = 4 * 2048;
    layout.flags = lumo::HEADER_FLAG_EMPTY;
    WriteFileBytes(dir / "e.hds", layout.Build());
    ASSERT_EQ(layout.DataOffsetSectors(), 2048u);  // D
    const Bytes three = Pattern(2, 3 * 2048, 2048);
    const Bytes one = Pattern(3, 2048 + 7, 1);
    {
      auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
      EXPECT_EQ(image->WriteBlocks(3 * 2048, three.data(), 2048), 2048u);
      EXPECT_EQ(image->WriteBlocks(2048 + 7, one.data(), 1), 1u);
      // A later write into an allocated block goes to the same place.
      EXPECT_EQ(image->WriteBlocks(3 * 2048 + 1, one.data(), 1), 1u);
    }
    const Bytes file = ReadFileBytes(dir / "e.hds");
    EXPECT_EQ(file.size(), 3u * 1048576);
    EXPECT_EQ(Le32At(file, 64 + 4 * 3), c.first);
    EXPECT_EQ(Le32At(file, 64 + 4 * 1), c.second);
    EXPECT_EQ(Le32At(file, lumo::kOffFlags), 0u);
    Bytes expectedThree = three;
    std::copy(one.begin(), one.end(), expectedThree.begin() + 512);
    EXPECT_EQ(Slice(file, 2048, 2048), expectedThree);
    Bytes expectedOne = Zeros(2048);
    std::copy(one.begin(), one.end(), expectedOne.begin() + 7 * 512);
    EXPECT_EQ(Slice(file, 4096, 2048), expectedOne);
  }
}

TEST_F(ExpandingWrite, StopsWithoutCodeAtTheEndOfTheTable) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 2 * 2048;
  WriteFileBytes(dir / "e.hds", layout.Build());
  auto image = MakeImage(dir.Wide("e.hds"), 3 * 2048);
  const Bytes data = Pattern(4, 4000, 200);
  EXPECT_EQ(image->WriteBlocks(4000, data.data(), 200), 96u);
  Bytes got(200 * 512);
  EXPECT_EQ(image->ReadBlocks(4000, got.data(), 200), 96u);
  EXPECT_EQ(Slice(got, 0, 96), Slice(data, 0, 96));
  EXPECT_EQ(cell_, 0);
}

// A file that does not end on a unit boundary gets its next block at the
// next boundary, never at a place the entry cannot name.
TEST_F(ExpandingWrite, BlockAfterAnUnalignedEndGoesToTheNextUnit) {
  struct Case {
    std::string magic;
    uint32_t entry;
    uint64_t place;
  } cases[] = {{"WithoutFreeSpace", 2049, 2049ull * 512}, {"WithouFreSpacExt", 2, 2ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    TempDir dir;
    ExpandingImage layout;
    layout.magic = c.magic;
    layout.totalSectors = 2 * 2048;
    Bytes file = layout.Build();
    file.resize(file.size() + 100, 0);
    WriteFileBytes(dir / "e.hds", file);
    const Bytes data = Pattern(5, 2048, 2048);
    {
      auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
      EXPECT_EQ(image->WriteBlocks(2048, data.data(), 2048), 2048u);
    }
    const Bytes after = ReadFileBytes(dir / "e.hds");
    EXPECT_EQ(Le32At(after, 64 + 4), c.entry);
    ASSERT_EQ(after.size(), c.place + 1048576);
    EXPECT_EQ(Bytes(after.begin() + static_cast<ptrdiff_t>(c.place), after.end()), data);
    // The gap reads as zeros.
    EXPECT_EQ(Bytes(after.begin() + 1048576, after.begin() + static_cast<ptrdiff_t>(c.place)),
              Bytes(static_cast<size_t>(c.place - 1048576), 0));
  }
}

// A table that names blocks past the end of the file, inside the header and
// table, or two blocks in one place, makes the image read-only: a write would
// land where reads refuse or change what another block reads, and a block
// placed after a bogus entry would grow the file by gigabytes. Reads of the
// sound blocks still work; reads of what the file does not hold fail.
TEST_F(ExpandingWrite, DamagedTableOpensReadOnlyAndReadsWhatTheFileHolds) {
  struct Case {
    const char* what;
    size_t cut;         // bytes removed from the end of the built file
    uint32_t block;     // the entry changed
    int64_t entry;      // its new value; -1: left as built
    uint64_t readable;  // sectors of `block` that read back from its start
  } cases[] = {{"file cut inside its last block", 512 * 1024, 2, -1, 1024},
               {"entry 8 sectors past the end of the file", 0, 2, 3 * 2048 + 8, 0},
               {"entry 2 GiB past the end of the file", 0, 3, 4u << 20, 0},
               {"entry into the table", 0, 3, 2, 0},
               {"two entries share a block", 0, 3, 2048, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 512 * 2048;  // a table of 2 KiB: entry 2 lies inside it
    layout.blocks = {{0, Pattern(1, 0, 2048)}, {2, Pattern(2, 2 * 2048, 2048)}};
    Bytes file = layout.Build();
    file.resize(file.size() - c.cut);
    if (c.entry >= 0)
      lumo::StoreLe32(file.data() + 64 + 4 * c.block, static_cast<uint32_t>(c.entry));
    WriteFileBytes(dir / "e.hds", file);
    {
      auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
      Bytes got(2048 * 512);
      EXPECT_EQ(image->ReadBlocks(0, got.data(), 2048), 2048u);
      EXPECT_EQ(got, Pattern(1, 0, 2048));
      const Bytes data = Pattern(5, 5 * 2048, 2048);
      cell_ = 0;
      EXPECT_EQ(image->WriteBlocks(5 * 2048, data.data(), 2048), 0u);
      EXPECT_EQ(cell_, static_cast<int32_t>(ERR_READ_ONLY));
      EXPECT_TRUE(image->IsReadOnly());
      EXPECT_NE(std::string(image->ReadOnlyReason()).find("block table"), std::string::npos);

      const uint64_t first = c.block * 2048ull;
      cell_ = 0;
      EXPECT_EQ(image->ReadBlocks(first, got.data(), 2048), c.readable);
      if (c.readable < 2048) {
        EXPECT_EQ(cell_, static_cast<int32_t>(ERR_READ_FAILED));
      }
      if (c.readable != 0 && c.entry < 0) {
        EXPECT_EQ(Slice(got, 0, c.readable), Pattern(2, first, c.readable));
      }
    }
    EXPECT_EQ(ReadFileBytes(dir / "e.hds"), file) << "the file was changed";
  }
}

// Parent and child with data in different places: what a child's write
// must produce from the chain below it.
struct ChildCase {
  TempDir dir;
  std::vector<ImageRecord> images = {
      {kGuidA, "base.hds"}, {kGuidB, "mid.hds"}, {kGuidC, "top.hds"}};
  std::vector<ShotRecord> shots = {{kGuidA, ""}, {kGuidB, kGuidA}, {kGuidC, kGuidB}};
  static constexpr uint64_t kSectors = 8 * 2048;

  void Expanding(const std::string& name, std::vector<std::pair<uint32_t, Bytes>> blocks,
                 uint32_t blockSectors = 2048) {
    ExpandingImage layout;
    layout.totalSectors = kSectors;
    layout.sectorsPerBlock = blockSectors;
    layout.blocks = std::move(blocks);
    WriteFileBytes(dir / name, layout.Build());
  }
  std::unique_ptr<CLumoFileBase> Top() {
    return MakeImage(dir.Wide("top.hds"), kSectors, kGuidB, images, shots);
  }
};

TEST_F(ExpandingWrite, ZerosOverPlainParentDataAllocateInTheChild) {
  ChildCase chain;
  WriteFileBytes(chain.dir / "mid.hds", Pattern(6, 0, ChildCase::kSectors));
  chain.Expanding("top.hds", {});
  const uintmax_t size = fs::file_size(chain.dir / "top.hds");
  {
    auto top = chain.Top();
    const Bytes zeros = Zeros(2048);
    EXPECT_EQ(top->WriteBlocks(0, zeros.data(), 2048), 2048u);
    Bytes got(2048 * 512, 0xEE);
    EXPECT_EQ(top->ReadBlocks(0, got.data(), 2048), 2048u);
    EXPECT_EQ(got, zeros);
  }
  EXPECT_EQ(fs::file_size(chain.dir / "top.hds"), size + 1048576);
  EXPECT_NE(EntryOnDisk(chain.dir / "top.hds", 0), 0u);
}

TEST_F(ExpandingWrite, ZerosOverAGrandparentsBlockAllocateInTheChild) {
  ChildCase chain;
  chain.Expanding("base.hds", {{5, Pattern(7, 5 * 2048, 2048)}});
  chain.Expanding("mid.hds", {});
  chain.Expanding("top.hds", {});
  {
    auto top = chain.Top();
    const Bytes zeros = Zeros(16);
    EXPECT_EQ(top->WriteBlocks(5 * 2048 + 8, zeros.data(), 16), 16u);
    // Block 6 is held by nobody: the same write there is skipped.
    EXPECT_EQ(top->WriteBlocks(6 * 2048 + 8, zeros.data(), 16), 16u);
  }
  const Bytes file = ReadFileBytes(chain.dir / "top.hds");
  const uint32_t entry = Le32At(file, 64 + 4 * 5);
  ASSERT_NE(entry, 0u);
  EXPECT_EQ(Le32At(file, 64 + 4 * 6), 0u);
  Bytes expected = Pattern(7, 5 * 2048, 2048);
  std::fill(expected.begin() + 8 * 512, expected.begin() + 24 * 512, 0);
  EXPECT_EQ(Slice(file, entry, 2048), expected);
  EXPECT_EQ(file.size(), static_cast<size_t>(entry + 2048) * 512);
}

TEST_F(ExpandingWrite, OneSectorIntoAParentsBlockCopiesTheRestOfIt) {
  ChildCase chain;
  chain.Expanding("base.hds", {});
  chain.Expanding("mid.hds", {{2, Pattern(8, 2 * 2048, 2048)}});
  chain.Expanding("top.hds", {{0, Pattern(9, 0, 2048)}});
  const uintmax_t size = fs::file_size(chain.dir / "top.hds");
  const Bytes sector = Pattern(10, 2 * 2048 + 100, 1);
  {
    auto top = chain.Top();
    EXPECT_EQ(top->WriteBlocks(2 * 2048 + 100, sector.data(), 1), 1u);
  }
  const Bytes file = ReadFileBytes(chain.dir / "top.hds");
  EXPECT_EQ(file.size(), size + 1048576);
  EXPECT_EQ(Le32At(file, 64 + 4 * 2), size / 512);  // appended at the old end
  Bytes expected = Pattern(8, 2 * 2048, 2048);
  std::copy(sector.begin(), sector.end(), expected.begin() + 100 * 512);
  EXPECT_EQ(Slice(file, size / 512, 2048), expected);
}

// A new block holds exactly what the chain read there before, with the
// written sectors in place, wherever in the block the write falls: without
// an ancestor's data under it (no parent, or parents that hold nothing
// there) only the written sectors are written, and the rest is the file's
// new space, which reads as zeros.
TEST_F(ExpandingWrite, NewBlockHoldsTheChainsBytesAroundAPartialWrite) {
  struct Case {
    const char* where;
    uint32_t offset;
    uint32_t count;
  } cases[] = {{"start", 0, 8}, {"middle", 1000, 24}, {"end", 2040, 8}, {"all but one", 1, 2047}};
  enum Below { kNoParent, kEmptyParents, kParentHolds };
  for (const Below below : {kNoParent, kEmptyParents, kParentHolds}) {
    const bool parentHolds = below == kParentHolds;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.where) + (below == kNoParent       ? ", no parent"
                                           : below == kEmptyParents ? ", fresh"
                                                                    : ", over a parent's block"));
      ChildCase chain;
      if (below != kNoParent) {
        chain.Expanding("base.hds", {});
        chain.Expanding(
            "mid.hds",
            parentHolds ? std::vector<std::pair<uint32_t, Bytes>>{{3, Pattern(14, 3 * 2048, 2048)}}
                        : std::vector<std::pair<uint32_t, Bytes>>{});
      }
      chain.Expanding("top.hds", {});
      const uintmax_t size = fs::file_size(chain.dir / "top.hds");
      const uint64_t first = 3 * 2048 + c.offset;
      const Bytes data = Pattern(15, first, c.count);
      Bytes expected = parentHolds ? Pattern(14, 3 * 2048, 2048) : Zeros(2048);
      std::copy(data.begin(), data.end(), expected.begin() + c.offset * 512);
      {
        auto top = below == kNoParent ? MakeImage(chain.dir.Wide("top.hds"), ChildCase::kSectors)
                                      : chain.Top();
        EXPECT_EQ(top->WriteBlocks(first, data.data(), c.count), c.count);
        Bytes got(2048 * 512, 0xEE);
        EXPECT_EQ(top->ReadBlocks(3 * 2048, got.data(), 2048), 2048u);
        EXPECT_TRUE(got == expected);
      }
      const Bytes file = ReadFileBytes(chain.dir / "top.hds");
      const uint32_t entry = Le32At(file, 64 + 4 * 3);
      EXPECT_EQ(entry, size / 512);
      ASSERT_EQ(file.size(), size + 1048576) << "the block is whole in the file";
      EXPECT_TRUE(Slice(file, entry, 2048) == expected);
    }
  }
}

// A parent whose blocks are smaller than the child's (another tool's
// clusters): the child's block is filled from the parent's whole range, and
// the zero test asks about every parent block inside it.
TEST_F(ExpandingWrite, ParentWithSmallerBlocks) {
  ChildCase chain;
  chain.images = {{kGuidB, "mid.hds"}, {kGuidC, "top.hds"}};
  chain.shots = {{kGuidB, ""}, {kGuidC, kGuidB}};
  chain.Expanding("mid.hds", {{3, Pattern(11, 3 * 128, 128)}, {20, Pattern(11, 20 * 128, 128)}},
                  128);
  chain.Expanding("top.hds", {});
  {
    auto top = chain.Top();
    const Bytes zeros = Zeros(1);
    EXPECT_EQ(top->WriteBlocks(2047, zeros.data(), 1), 1u);      // parent holds sectors 384..511
    EXPECT_EQ(top->WriteBlocks(2048, zeros.data(), 1), 1u);      // parent holds 2560..2687
    EXPECT_EQ(top->WriteBlocks(3 * 2048, zeros.data(), 1), 1u);  // nothing below
    Bytes got(2048 * 512);
    EXPECT_EQ(top->ReadBlocks(0, got.data(), 2048), 2048u);
    Bytes expected = Zeros(2048);
    const Bytes held = Pattern(11, 3 * 128, 128);
    std::copy(held.begin(), held.end(), expected.begin() + 384 * 512);
    EXPECT_EQ(got, expected);
  }
  const Bytes file = ReadFileBytes(chain.dir / "top.hds");
  EXPECT_NE(Le32At(file, 64), 0u);
  EXPECT_NE(Le32At(file, 64 + 4), 0u);
  EXPECT_EQ(Le32At(file, 64 + 12), 0u);
}

// Runs of blocks: whatever order the blocks lie in within the file, a
// request across them moves the right sectors, whether the blocks are in
// this image, in a parent, or nowhere.
TEST_F(ExpandingWrite, RequestsAcrossBlocksInAnyFileOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> top;  // blocks of top.hds, in file order
    std::vector<uint32_t> mid;  // blocks of its parent
  } cases[] = {
      {"adjacent", {0, 1, 2, 3}, {}},
      {"swapped in the middle", {0, 2, 1, 3}, {}},
      {"reversed", {3, 2, 1, 0}, {}},
      {"a hole", {0, 1, 3}, {}},
      {"one block in the parent", {0, 1, 3}, {2}},
      {"all in the parent, one out of order", {}, {1, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCase chain;
    const auto blocksOf = [](const std::vector<uint32_t>& order, uint32_t seed) {
      std::vector<std::pair<uint32_t, Bytes>> blocks;
      for (uint32_t b : order) blocks.push_back({b, Pattern(seed, b * 2048ull, 2048)});
      return blocks;
    };
    chain.Expanding("base.hds", {});
    chain.Expanding("mid.hds", blocksOf(c.mid, 21));
    chain.Expanding("top.hds", blocksOf(c.top, 22));
    // What the disk holds: the top's block, else the parent's, else zeros.
    Bytes disk = Zeros(ChildCase::kSectors);
    for (const auto& [order, seed] : {std::pair(c.mid, 21u), std::pair(c.top, 22u)}) {
      for (uint32_t b : order) {
        const Bytes block = Pattern(seed, b * 2048ull, 2048);
        std::copy(block.begin(), block.end(), disk.begin() + b * 2048ull * 512);
      }
    }
    const uint64_t first = 100, count = 3 * 2048 + 500;  // into block 0 up to within block 3
    {
      auto top = chain.Top();
      Bytes got(count * 512, 0xEE);
      EXPECT_EQ(top->ReadBlocks(first, got.data(), count), count);
      EXPECT_EQ(got, Slice(disk, first, count));
      const Bytes data = Pattern(23, first, count);
      EXPECT_EQ(top->WriteBlocks(first, data.data(), count), count);
      std::copy(data.begin(), data.end(), disk.begin() + first * 512);
    }
    auto reopened = chain.Top();
    Bytes got(ChildCase::kSectors * 512);
    EXPECT_EQ(reopened->ReadBlocks(0, got.data(), ChildCase::kSectors), ChildCase::kSectors);
    EXPECT_EQ(got, disk);
    EXPECT_EQ(cell_, 0);
  }
}

// Which image of a chain holds each block is worked out by the first read
// that opens the whole chain and kept: later reads, in any order and size,
// must still find the same image, an ancestor marked empty still reading its
// blocks and a plain base holding every block.
TEST_F(ExpandingRead, LaterReadsFindTheSameImageOfTheChain) {
  enum Base { kExpandingBase, kPlainBase };
  struct Case {
    const char* name;
    Base base;
    bool midEmpty;
  } cases[] = {
      {"expanding base", kExpandingBase, false},
      {"parent marked empty", kExpandingBase, true},
      {"plain base", kPlainBase, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCase chain;
    const auto block = [](uint32_t seed, uint32_t b) { return Pattern(seed, b * 2048ull, 2048); };
    Bytes disk =
        c.base == kPlainBase ? Pattern(50, 0, ChildCase::kSectors) : Zeros(ChildCase::kSectors);
    const auto put = [&](uint32_t b, const Bytes& bytes) {
      std::copy(bytes.begin(), bytes.end(), disk.begin() + b * 2048ull * 512);
    };
    if (c.base == kPlainBase) {
      WriteFileBytes(chain.dir / "base.hds", disk);
    } else {
      chain.Expanding("base.hds", {{1, block(51, 1)}, {5, block(51, 5)}});
      put(1, block(51, 1));
      put(5, block(51, 5));
    }
    ExpandingImage mid;
    mid.totalSectors = ChildCase::kSectors;
    mid.flags = c.midEmpty ? lumo::HEADER_FLAG_EMPTY : 0;
    mid.blocks = {{2, block(52, 2)}, {5, block(52, 5)}};
    WriteFileBytes(chain.dir / "mid.hds", mid.Build());
    put(2, block(52, 2));
    put(5, block(52, 5));
    chain.Expanding("top.hds", {{3, block(53, 3)}});
    put(3, block(53, 3));

    auto top = chain.Top();
    Bytes got(ChildCase::kSectors * 512);
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t b : {7u, 0u, 5u, 2u, 4u, 1u, 6u, 3u}) {
        EXPECT_EQ(top->ReadBlocks(b * 2048ull + 10, got.data(), 2000), 2000u) << b;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 2000 * 512), Slice(disk, b * 2048ull + 10, 2000))
            << "block " << b << ", pass " << pass;
      }
    }
    EXPECT_EQ(top->ReadBlocks(0, got.data(), ChildCase::kSectors), ChildCase::kSectors);
    EXPECT_EQ(got, disk);
    EXPECT_EQ(cell_, 0);
  }
}

// The sectors from `sector` on, at most `left`, that Locate finds reading as
// zeros, one look at a time.
uint64_t ZerosByLocate(CLumoFileBase& top, uint64_t sector, uint64_t left) {
  uint64_t found = 0;
  while (found < left) {
    CLumoFileBase::Location at{};
    const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(left - found, UINT32_MAX));
    if (top.Locate(sector + found, ask, &at) != CLumoFileBase::kLocated || at.image != nullptr) {
      break;
    }
    found += at.sectors;
  }
  return std::min(found, left);
}

// The table scan that skips holes agrees with Locate, sector for sector,
// whatever the chain: parents of other block sizes, a table that stops
// short, a plain image below, no parent at all.
TEST_F(ExpandingRead, UnstoredSectorsAgreeWithLocate) {
  struct Case {
    const char* name;
    std::function<void(ChildCase&)> make;
    bool lone;
  } cases[] = {
      {"blocks at each level, a parent of small blocks",
       [](ChildCase& chain) {
         chain.Expanding("base.hds", {{5, Pattern(1, 5 * 2048, 2048)}});
         chain.Expanding("mid.hds",
                         {{3, Pattern(2, 3 * 128, 128)}, {100, Pattern(2, 100 * 128, 128)}}, 128);
         chain.Expanding("top.hds", {{2, Pattern(3, 2 * 2048, 2048)}});
       },
       false},
      {"the base's table stops short",
       [](ChildCase& chain) {
         ExpandingImage base;
         base.totalSectors = ChildCase::kSectors;
         base.batEntries = 6;
         WriteFileBytes(chain.dir / "base.hds", base.Build());
         chain.Expanding("mid.hds", {});
         chain.Expanding("top.hds", {{1, Pattern(3, 2048, 2048)}});
       },
       false},
      {"plain parent",
       [](ChildCase& chain) {
         WriteFileBytes(chain.dir / "mid.hds", Pattern(4, 0, ChildCase::kSectors));
         chain.Expanding("top.hds", {});
       },
       false},
      {"no parent",
       [](ChildCase& chain) {
         chain.Expanding("top.hds", {{0, Pattern(5, 0, 2048)}, {6, Pattern(5, 6 * 2048, 2048)}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCase chain;
    c.make(chain);
    auto top = c.lone ? MakeImage(chain.dir.Wide("top.hds"), ChildCase::kSectors) : chain.Top();
    // The first question comes before Locate has opened the chain.
    for (uint64_t sector = 0; sector < ChildCase::kSectors; sector += 61) {
      for (const uint64_t most :
           {uint64_t{1}, uint64_t{100}, uint64_t{3000}, ChildCase::kSectors}) {
        const uint64_t left = std::min(most, ChildCase::kSectors - sector);
        const uint64_t scanned = top->UnstoredSectors(sector, left);
        EXPECT_EQ(scanned, ZerosByLocate(*top, sector, left)) << sector << " + " << left;
      }
    }
  }
}

// Whole new blocks of one request are appended one after another; an
// all-zero block that the chain reads as zeros between them stays a hole.
TEST_F(ExpandingWrite, WholeNewBlocksAreAppendedInRequestOrder) {
  ChildCase chain;
  chain.Expanding("base.hds", {});
  chain.Expanding("mid.hds", {{3, Pattern(31, 3 * 2048, 2048)}});
  chain.Expanding("top.hds", {});
  const uintmax_t size = fs::file_size(chain.dir / "top.hds");
  Bytes data = Pattern(32, 0, 5 * 2048);
  std::fill(data.begin() + 2 * 2048 * 512, data.begin() + 4 * 2048 * 512, 0);  // blocks 2, 3
  {
    auto top = chain.Top();
    EXPECT_EQ(top->WriteBlocks(0, data.data(), 5 * 2048), 5u * 2048);
  }
  const Bytes file = ReadFileBytes(chain.dir / "top.hds");
  const uint32_t d = static_cast<uint32_t>(size / 512);
  // Block 3's zeros cover the parent's data, so they are stored.
  const uint32_t expected[] = {d, d + 2048, 0, d + 2 * 2048, d + 3 * 2048};
  for (uint32_t b = 0; b < 5; ++b) EXPECT_EQ(Le32At(file, 64 + 4 * b), expected[b]) << b;
  EXPECT_EQ(file.size(), size + 4 * 1048576ull);
  auto top = chain.Top();
  Bytes got(5 * 2048 * 512);
  EXPECT_EQ(top->ReadBlocks(0, got.data(), 5 * 2048), 5u * 2048);
  EXPECT_EQ(got, data);
}

#ifndef _WIN32

// Growth reserved while the image is written is given back when it closes:
// the file holds no more room than its length.
TEST_F(ExpandingWrite, ReservedGrowthIsGivenBackAtClose) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 64 * 2048;
  WriteFileBytes(dir / "e.hds", layout.Build());
  const Bytes data = Pattern(33, 0, 3 * 2048 + 1);
  {
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
    EXPECT_EQ(image->WriteBlocks(0, data.data(), 3 * 2048 + 1), 3u * 2048 + 1);
  }
  struct stat st;
  ASSERT_EQ(stat((dir / "e.hds").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), fs::file_size(dir / "e.hds"));
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), layout.Build().size() + 4 * 1048576ull);
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size) + 65536);
}

// Blocks that follow each other in the file take one transfer: with the
// second read or write failing, a request over four adjacent blocks still
// succeeds, and one over blocks out of order does not.
TEST_F(ExpandingWrite, AdjacentBlocksTakeOneTransfer) {
  for (const bool adjacent : {true, false}) {
    SCOPED_TRACE(adjacent ? "adjacent" : "out of order");
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 4 * 2048;
    const std::vector<uint32_t> order =
        adjacent ? std::vector<uint32_t>{0, 1, 2, 3} : std::vector<uint32_t>{0, 2, 1, 3};
    for (uint32_t b : order) layout.blocks.push_back({b, Pattern(34, b * 2048ull, 2048)});
    WriteFileBytes(dir / "e.hds", layout.Build());
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
    Bytes got(4 * 2048 * 512);
    ASSERT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);  // opened
    FailNthCall(kFaultRead, 2);
    EXPECT_EQ(image->ReadBlocks(0, got.data(), 4 * 2048), adjacent ? 4u * 2048 : 2048u);
    ClearFaults();
    if (adjacent) {
      EXPECT_EQ(got, Pattern(34, 0, 4 * 2048));
    }
    FailNthCall(kFaultWrite, 2);
    EXPECT_EQ(image->WriteBlocks(0, got.data(), 4 * 2048), adjacent ? 4u * 2048 : 2048u);
    ClearFaults();
  }
}

// The platform layer's fault injection: a block that did not reach the file
// whole is never named by the table, in memory or on disk.
class FaultedWrite : public ImageTest {
 protected:
  void TearDown() override {
    ClearFaults();
    ImageTest::TearDown();
  }
};

TEST_F(FaultedWrite, FailedOrShortBlockWriteLeavesTheEntryZero) {
  struct Case {
    const char* name;
    void (*plan)();
  } cases[] = {
      {"write fails", [] { FailNthCall(kFaultWrite, 1); }},
      {"write is short", [] { ShortenNthTransfer(kFaultWrite, 1); }},
      {"end cannot be found", [] { FailNthCall(kFaultSeek, 1); }},
  };
  for (const auto& c : cases) {
    for (const uint32_t count : {2048u, 3u}) {  // straight from the caller, and merged
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " sectors");
      ChildCase chain;
      chain.Expanding("base.hds", {});
      chain.Expanding("mid.hds", {{1, Pattern(12, 2048, 2048)}});
      chain.Expanding("top.hds", {});
      const uintmax_t size = fs::file_size(chain.dir / "top.hds");
      const Bytes data = Pattern(13, 2048, count);
      {
        auto top = chain.Top();
        Bytes got(2048 * 512);
        ASSERT_EQ(top->ReadBlocks(2048, got.data(), 1), 1u);  // open the chain first
        cell_ = 0;
        c.plan();
        EXPECT_EQ(top->WriteBlocks(2048, data.data(), count), 0u);
        EXPECT_TRUE(FaultFired());
        ClearFaults();
        EXPECT_EQ(cell_, ERR_WRITE_FAILED);
        // Still the parent's block.
        EXPECT_EQ(top->ReadBlocks(2048, got.data(), 2048), 2048u);
        EXPECT_EQ(got, Pattern(12, 2048, 2048));
        // A later block is allocated and the table written back at close.
        EXPECT_EQ(top->WriteBlocks(4 * 2048, data.data(), count), count);
      }
      const Bytes file = ReadFileBytes(chain.dir / "top.hds");
      EXPECT_EQ(Le32At(file, 64 + 4 * 1), 0u);
      const uint32_t entry = Le32At(file, 64 + 4 * 4);
      EXPECT_GE(entry, size / 512);
      EXPECT_EQ(file.size(), static_cast<size_t>(entry + 2048) * 512);
    }
  }
}

TEST_F(FaultedWrite, FailedFlushLeavesTheSystemsCode) {
  struct Case {
    const char* name;
    void (*plan)();
  } cases[] = {
      {"header write fails", [] { FailNthCall(kFaultWrite, 1, ERROR_DISK_FULL); }},
      {"table write fails", [] { FailNthCall(kFaultWrite, 2, ERROR_DISK_FULL); }},
      {"header write is short", [] { ShortenNthTransfer(kFaultWrite, 1); }},
      {"data flush fails", [] { FailNthCall(kFaultFlush, 1, ERROR_DISK_FULL); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ExpandingImage layout;
    layout.totalSectors = 2 * 2048;
    layout.flags = lumo::HEADER_FLAG_EMPTY;
    WriteFileBytes(dir / "e.hds", layout.Build());
    {
      auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors);
      const Bytes data = Pattern(14, 0, 2048);
      ASSERT_EQ(image->WriteBlocks(0, data.data(), 2048), 2048u);
      cell_ = 0;
      c.plan();
    }
    EXPECT_TRUE(FaultFired());
    EXPECT_EQ(cell_, static_cast<int32_t>(ERROR_DISK_FULL));
    // The table that would name the new block never reached the file.
    EXPECT_EQ(EntryOnDisk(dir / "e.hds", 0), 0u);
  }
}

TEST_F(FaultedWrite, FailedTableReadFailsTheOpenAndTheNextTransferRetries) {
  TempDir dir;
  ExpandingImage layout;
  layout.totalSectors = 2048;
  layout.blocks = {{0, Pattern(15, 0, 2048)}};
  WriteFileBytes(dir / "e.hds", layout.Build());
  auto image = MakeImage(dir.Wide("e.hds"), 2048);
  Bytes got(512);
  ShortenNthTransfer(kFaultRead, 2);
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 0u);
  EXPECT_TRUE(FaultFired());
  EXPECT_EQ(cell_, ERR_OPEN_FAILED);
  ClearFaults();
  EXPECT_EQ(image->ReadBlocks(0, got.data(), 1), 1u);
  EXPECT_EQ(got, Pattern(15, 0, 1));
}

// With one-byte sectors an entry reaches 32 bits at 4 GiB of file (sparse
// here): a block that would need more is refused and nothing recorded.
TEST_F(FaultedWrite, EntryThatWouldNotFitIsRefused) {
  TempDir dir;
  ExpandingImage layout;
  layout.sectorSize = 1;
  layout.totalSectors = 4 * 2048;
  WriteFileBytes(dir / "e.hds", layout.Build());
  const uint64_t end = 0xFFFFFFFFull - 100;
  fs::resize_file(dir / "e.hds", end);
  const Bytes data = Pattern(16, 0, 4, 2048);  // four 2 KiB blocks
  {
    auto image = MakeImage(dir.Wide("e.hds"), layout.totalSectors, "", {}, {}, 2048, 1);
    EXPECT_EQ(image->WriteBlocks(0, data.data(), 2048), 2048u);
    EXPECT_EQ(image->WriteBlocks(2048, data.data() + 2048, 2048), 0u);
    EXPECT_EQ(cell_, ERR_WRITE_FAILED);
  }
  EXPECT_EQ(EntryOnDisk(dir / "e.hds", 0), end);
  EXPECT_EQ(EntryOnDisk(dir / "e.hds", 1), 0u);
  EXPECT_EQ(fs::file_size(dir / "e.hds"), end + 2048);
}

#endif  // !_WIN32

}  // namespace
}  // namespace lumo_test
