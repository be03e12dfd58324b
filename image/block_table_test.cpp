// How the table's owner judges entries against the file: which reads refuse,
// which would spoil a write, and where the data area the blocks imply begins
// whatever the header's data offset says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/block_table.h"

namespace {

using lumo::EntryState;
constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kSector = 512;

struct Case {
  const char* what;
  std::vector<uint32_t> entries;  // the first ones; the table has 4, or `tableEntries`
  uint64_t fileSize;
  uint32_t dataOffset;  // sectors
  std::string states;   // per listed entry: - free, S sound, H in header, P past end,
                        // C cut short, O overlap, M misaligned
  uint64_t origin;
  uint32_t tableEntries = 4;
  uint32_t unit = kSector;
};

char Letter(EntryState state) {
  switch (state) {
    case EntryState::kFree:
      return '-';
    case EntryState::kSound:
      return 'S';
    case EntryState::kInHeader:
      return 'H';
    case EntryState::kPastEnd:
      return 'P';
    case EntryState::kShort:
      return 'C';
    case EntryState::kOverlap:
      return 'O';
    case EntryState::kMisaligned:
      return 'M';
  }
  return '?';
}

TEST(BlockTable, JudgesEachEntryAndTheDataAreaTheBlocksImply) {
  const Case cases[] = {
      {"sound blocks, the header agrees", {2048, 4096}, 3 * kMiB, 2048, "SS", kMiB},
      {"data offset one sector high", {2048, 4096}, 3 * kMiB, 2049, "SS", kMiB},
      {"data offset one sector low", {2048, 4096}, 3 * kMiB, 2047, "SS", kMiB},
      {"data offset far off", {2048, 4096}, 3 * kMiB, 0xFFFFFFFF, "SS", kMiB},
      {"data offset past the first block", {2048, 4096}, 3 * kMiB, 6144, "SS", kMiB},
      {"two entries name one block", {2048, 2048}, 2 * kMiB, 2048, "SO", kMiB},
      {"a stray between table and data overlaps", {1, 2048}, 2 * kMiB, 2048, "OS", kMiB},
      {"off the grid, a tie broken by the header", {2048, 4097}, 4 * kMiB, 2048, "SM", kMiB},
      {"most blocks keep the grid", {2049, 4097, 8192}, 5 * kMiB, 2048, "SSM", kMiB + 512},
      {"past the end of the file", {2048, 6144}, 3 * kMiB, 2048, "SP", kMiB},
      {"cut short by the file's end", {2048, 4096}, 5 * kMiB / 2, 2048, "SC", kMiB},
      {"inside the table", {2048, 2}, 3 * kMiB, 2048, "SH", kMiB, 512},
      {"no blocks", {}, kMiB, 2048, "", kMiB},
      {"no blocks, data offset far off", {}, kMiB, 0xFFFFFFFF, "", kMiB},
      {"units of whole blocks", {1, 2}, 3 * kMiB, 2048, "SS", kMiB, 4, kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lumo::BlockTable table;
    table.entries.assign(c.tableEntries, 0);
    std::copy(c.entries.begin(), c.entries.end(), table.entries.begin());
    table.unit = c.unit;
    table.blockBytes = kMiB;
    table.tableEnd = lumo::TableEnd(c.tableEntries);
    table.fileSize = c.fileSize;
    lumo::JudgeBlockTable(&table, static_cast<uint64_t>(c.dataOffset) * kSector);
    std::string states;
    for (size_t i = 0; i < c.entries.size(); ++i) states += Letter(table.states[i]);
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(table.origin, c.origin);
    const bool damaged = states.find_first_of("HPCO") != std::string::npos;
    EXPECT_EQ(table.Damaged(), damaged);
  }
}

// Reads get what the file holds of a block cut short, and nothing of one
// the table refuses.
TEST(BlockTable, ReadPlaceStopsAtTheFilesEnd) {
  lumo::BlockTable table;
  table.entries = {2048, 4096, 6144, 0};
  table.unit = kSector;
  table.blockBytes = kMiB;
  table.tableEnd = lumo::TableEnd(4);
  table.fileSize = 5 * kMiB / 2;
  lumo::JudgeBlockTable(&table, kMiB);
  uint32_t sectors = 2048;
  uint64_t place = 0;
  ASSERT_TRUE(table.ReadPlace(1, 0, kSector, &sectors, &place));
  EXPECT_EQ(sectors, 1024u);
  EXPECT_EQ(place, 2 * kMiB);
  sectors = 2048;
  EXPECT_FALSE(table.ReadPlace(1, 1024, kSector, &sectors, &place));
  EXPECT_FALSE(table.ReadPlace(2, 0, kSector, &sectors, &place));
  ASSERT_TRUE(table.ReadPlace(0, 8, kSector, &sectors, &place));
  EXPECT_EQ(place, kMiB + 8 * kSector);
}

// The scan for the next allocated block, over stretches shorter and longer
// than the steps it takes, against one look per entry.
TEST(BlockTable, NextAllocatedFindsTheFirstNonZeroEntry) {
  lumo::BlockTable table;
  table.entries.assign(40, 0);
  for (const uint64_t at : {0u, 7u, 8u, 9u, 23u, 39u}) table.entries[at] = 2048;
  for (uint64_t first = 0; first <= table.entries.size(); ++first) {
    for (uint64_t end = first; end <= table.entries.size(); ++end) {
      uint64_t expected = first;
      while (expected < end && table.entries[expected] == 0) ++expected;
      EXPECT_EQ(table.NextAllocated(first, end), expected) << first << ".." << end;
    }
  }
}

}  // namespace
