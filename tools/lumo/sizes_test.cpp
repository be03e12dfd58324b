/*
 * Checks how sizes, sector numbers and counts are read from text and written for people, with the
 * wording of the refusals. The larger tests are tables walked by one loop, and each failure prints
 * its input or the message received, so that the row can be found. "--size", "--at" and "SECTOR"
 * are the names the parsers must put into their errors.
 */
#include "tools/lumo/sizes.h"

#include <gtest/gtest.h>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

// The largest byte count, 2^64 - 1, must round up to 2^55 sectors of 512 bytes, which fails if the
// rounding adds 511 before it divides. The same digits with s pass through unscaled.
TEST(ParseSizeInSectors, PlainNumbersAreBytesRoundedUpAndSIsSectors) {
  struct Case {
    const char* text;
    uint64_t sectors;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"512", 1},
      {"513", 2},
      {"512B", 1},
      {"1073741824", 2097152},
      {"3991552s", 3991552},
      {"3991552S", 3991552},
      {"1K", 2},
      {"1k", 2},
      {"1KiB", 2},
      {"3K", 6},
      {"1M", 2048},
      {"1mib", 2048},
      {"2G", 4194304},
      {"2gib", 4194304},
      {"1T", 2147483648ull},
      {"18446744073709551615s", 18446744073709551615ull},
      {"18446744073709551615", 36028797018963968ull},
      // Just under 2^64 bytes still fits.
      {"16777215T", 16777215ull << 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSizeInSectors(c.text, "--size"), c.sectors) << c.text;
  }
  // With 4096-byte sectors, one KiB still takes a whole sector.
  EXPECT_EQ(ParseSizeInSectors("1K", "--size", 4096), 1u);
  // 5K is 5120 bytes, one sector of 4096 and a rest of 1024, hence two.
  EXPECT_EQ(ParseSizeInSectors("5K", "--size", 4096), 2u);
}

// Two kinds of overflow give different messages. 16777216T has a readable number, but 2^24 times
// 2^40 is 2^64, so scaling fails as "too large"; 99999999999999999999K already fails while its
// digits are read, so it is "not a size".
TEST(ParseSizeInSectors, RefusesWhatIsNotASizeNamingTheOption) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "--size is not a size"},
      {"G", "--size is not a size"},
      {"abc", "--size is not a size"},
      {"-1", "--size is not a size"},
      {"1.5G", "--size is not a size"},
      {"4X", "--size is not a size"},
      {"4 G", "--size is not a size"},
      {"1KK", "--size is not a size"},
      {"+5", "--size is not a size"},
      {"5ss", "--size is not a size"},
      {"18446744073709551616", "--size is not a size"},
      {"16777216T", "--size is too large"},
      {"99999999999999999999K", "--size is not a size"},
      {"1GB", "--size 1GB is ambiguous: write 1G or 1GiB"},
      {"4mb", "--size 4mb is ambiguous: write 4M or 4MiB"},
  };
  for (const Case& c : cases) {
    try {
      ParseSizeInSectors(c.text, "--size");
      ADD_FAILURE() << "accepted \"" << c.text << "\"";
    } catch (const UsageError& error) {
      // rfind from position 0 can match only at the start, so the message must begin with the
      // expected text.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

TEST(ParseUnsigned, TakesDecimalDigitsOnly) {
  EXPECT_EQ(ParseUnsigned("0", "SECTOR"), 0u);
  EXPECT_EQ(ParseUnsigned("3989504", "SECTOR"), 3989504u);
  // The last text is 2^64, one more than fits. "1K" is refused because this parser takes no units.
  for (const char* text : {"", "1K", "0x10", "-3", " 7", "18446744073709551616"}) {
    EXPECT_THROW(ParseUnsigned(text, "SECTOR"), UsageError) << text;
  }
}

TEST(SectorCount, OneSectorIsSingular) {
  EXPECT_EQ(SectorCount(0), "0 sectors");
  EXPECT_EQ(SectorCount(1), "1 sector");
  EXPECT_EQ(SectorCount(3989504), "3989504 sectors");
}

// Two decimals below 10, one below 100 and none from there on keep three figures. The two sizes
// shown as 1.90 GiB differ by 1 MiB, too little to see at that precision.
TEST(FormatBytes, ChoosesTheUnitAndThreeFigures) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1.00 MiB"},
      {2042626048, "1.90 GiB"},
      {2043674624, "1.90 GiB"},
      {15ull << 30, "15.0 GiB"},
      {200ull << 40, "200 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace lumo_cli

namespace lumo_cli {
namespace {

// A bare number counts sectors here, where ParseSizeInSectors takes bytes. A size must divide
// evenly: 1K with 4096-byte sectors is refused, not rounded up to one. Sector counts ignore the
// sector size, so 7s stays 7.
TEST(ParseSectorAmount, SectorsOrAWholeNumberOfSectorsAsASize) {
  struct Case {
    const char* text;
    uint32_t sectorSize;
    uint64_t sectors;  // 0 with `refused`
    const char* refused;
  } cases[] = {
      {"10000", 512, 10000, nullptr},
      {"1M", 512, 2048, nullptr},
      {"1M", 4096, 256, nullptr},
      {"3k", 512, 6, nullptr},
      {"7s", 4096, 7, nullptr},
      {"1024B", 512, 2, nullptr},
      {"1MB", 512, 0, "--at 1MB is ambiguous"},
      {"1K", 4096, 0, "--at 1K is not a whole number of 4096-byte sectors"},
      {"1.5M", 512, 0, "--at must be a whole number"},
      {"-5", 512, 0, "--at must be a whole number"},
      {"M", 512, 0, "--at must be a whole number"},
      {"16777216T", 512, 0, "--at is too large"},
  };
  for (const Case& c : cases) {
    // A null `refused` marks a row that must parse; the others must throw.
    if (c.refused == nullptr) {
      EXPECT_EQ(ParseSectorAmount(c.text, "--at", c.sectorSize), c.sectors) << c.text;
      continue;
    }
    try {
      ParseSectorAmount(c.text, "--at", c.sectorSize);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.refused), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace lumo_cli
