/*
 * Checks the dump's exact output through Feed and Finish: folding of equal lines, unprintable
 * bytes, input split off line boundaries, a short last line and offsets beyond eight digits.
 */
#include "tools/lumo/hex_dump.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace lumo_cli {
namespace {

TEST(HexDumper, ShowsOffsetsHexAndTextAndFoldsRepeatedLines) {
  std::vector<uint8_t> sector(512, 0);
  const char text[] = "ZarnLumo\x01\x7f~ end";
  // Leaves out the terminator: 15 bytes are copied, and the line's sixteenth is the sector's own
  // zero.
  std::copy(text, text + sizeof text - 1, sector.begin());
  sector[511] = 0xff;

  std::ostringstream out;
  HexDumper dumper(out, 2 * 512);
  // Two pieces: folding carries over from one to the next.
  dumper.Feed(sector.data(), 256);
  dumper.Feed(sector.data() + 256, 256);
  dumper.Finish();
  // The start is 1024, or 0x400. The zero line at 0x410 prints, those from 0x420 to 0x5e0 share
  // one star, and 0xff makes 0x5f0 differ.
  EXPECT_EQ(out.str(),
            "00000400  5a 61 72 6e 4c 75 6d 6f  01 7f 7e 20 65 6e 64 00  |ZarnLumo..~ end.|\n"
            "00000410  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "000005f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 ff  |................|\n"
            "00000600\n");
}

TEST(HexDumper, PiecesOfAnySizeAndAShortLastLine) {
  const uint8_t bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9',
                             'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  std::ostringstream out;
  HexDumper dumper(out, 0);
  dumper.Feed(bytes, 5);
  // Eleven of these bytes complete the first line; the other four wait for Finish.
  dumper.Feed(bytes + 5, 15);
  dumper.Finish();
  EXPECT_EQ(out.str(),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  67 68 69 6a                                       |ghij|\n"
            "00000014\n");
}

TEST(HexDumper, WideOffsetsAreNotCut) {
  std::vector<uint8_t> line(16, 0x41);
  std::ostringstream out;
  HexDumper dumper(out, 3989504ull * 512);
  dumper.Feed(line.data(), line.size());
  dumper.Finish();
  EXPECT_EQ(out.str(),
            "79c00000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|\n"
            "79c00010\n");
  std::ostringstream far;
  // Ten digits: %08llx sets a minimum width, not a limit.
  HexDumper farDumper(far, 0x123456789aull);
  farDumper.Finish();
  EXPECT_EQ(far.str(), "123456789a\n");
}

}  // namespace
}  // namespace lumo_cli
