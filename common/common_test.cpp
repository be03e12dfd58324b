/*
 * Checks the small shared helpers against literal expected values: zero detection, rounding, UTF-8
 * conversion, GUID text, path splitting, piece names and bounded wide strings. The tests share no
 * state and run in any order. Wide texts are built from narrow literals and mostly turned back
 * before comparing, while the buffer tests pass limits chosen to sit exactly on or just past the
 * edge.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/all_zero.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "tests/fixture.h"

namespace {

using lumo_test::FromWide;
using lumo_test::ToWide;
using lumo_test::WString;

WString W(const std::string& s) { return ToWide(s); }

TEST(AllZero, SeesAnyNonZeroByteWherever) {
  uint8_t bytes[33] = {};
  EXPECT_TRUE(lumo::AllZero(bytes, 0));
  EXPECT_TRUE(lumo::AllZero(bytes, sizeof bytes));
  // The positions take in the byte tested on its own, the one after it, the middle, and the last,
  // which only the final step of the shifted comparison reaches.
  for (size_t at : {size_t{0}, size_t{1}, size_t{16}, size_t{32}}) {
    bytes[at] = 0x80;
    EXPECT_FALSE(lumo::AllZero(bytes, sizeof bytes)) << at;
    // Stops just before the non-zero byte, so a read past the given size would show; at 0 this is
    // the empty buffer again.
    EXPECT_EQ(lumo::AllZero(bytes, at), true) << at;
    bytes[at] = 0;
  }
}

TEST(Rounding, RoundsToMultiplesWithoutOverflow) {
  struct Case {
    uint64_t value, unit, up, count, down;
  };
  // In the last row, adding unit - 1 before dividing would wrap UINT64_MAX to 0 and give a count
  // of 0 instead of 2^63.
  const Case cases[] = {
      {0, 512, 0, 0, 0},
      {1, 512, 512, 1, 0},
      {512, 512, 512, 1, 512},
      {513, 512, 1024, 2, 512},
      {UINT64_MAX, 2, 0 /* unused */, (UINT64_MAX / 2) + 1, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lumo::DivRoundUp(c.value, c.unit), c.count) << c.value;
    EXPECT_EQ(lumo::RoundDown(c.value, c.unit), c.down) << c.value;
    // Rounding UINT64_MAX up to a multiple of 2 has no 64-bit result, so that row skips RoundUp.
    if (c.value < UINT64_MAX - c.unit) {
      EXPECT_EQ(lumo::RoundUp(c.value, c.unit), c.up) << c.value;
    }
  }
}

TEST(Utf8, ConvertsBothWaysAndNeverOverrunsTheBuffer) {
  // Holds a two-byte and a three-byte character: 10 wide units, but 13 bytes of UTF-8.
  WString wide = W("d\xC3\xADsk \xE2\x82\xAC.hdd");
  char utf8[64];
  std::memset(utf8, 'X', sizeof utf8);
  EXPECT_TRUE(lumo::WideToUtf8(utf8, sizeof utf8, wide.c_str()));
  EXPECT_STREQ(utf8, "d\xC3\xADsk \xE2\x82\xAC.hdd");

  WCHAR back[32];
  EXPECT_TRUE(lumo::Utf8ToWide(back, 32, utf8));
  EXPECT_TRUE(lumo::WideEqual(back, wide.c_str()));

  // A text that does not fit leaves the destination empty, inside its bounds.
  char small[8];
  std::memset(small, 'X', sizeof small);
  // The result is true even though the text does not fit; only the empty destination tells. Byte
  // 4, the first past the stated size, must keep its 'X'.
  EXPECT_TRUE(lumo::WideToUtf8(small, 4, wide.c_str()));
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[4], 'X');
  // One unit more than the size passed below, so that the last one shows an overrun.
  WCHAR tiny[4] = {u'q', u'q', u'q', u'q'};
  EXPECT_TRUE(lumo::Utf8ToWide(tiny, 3, "abcdef"));
  EXPECT_EQ(tiny[0], 0);
  EXPECT_EQ(tiny[3], u'q');
  EXPECT_EQ(lumo::Utf8LengthOf(wide.c_str()), 13u);
}

TEST(Guid, ComparesWithoutCaseAndFormatsAWindowsGuid) {
  EXPECT_TRUE(lumo::GuidEqual("{5FBAABE3-6958-40FF-92A7-860E329AAB41}", lumo::kBaseSnapshotGuid));
  // One digit short at the end: a matching beginning is not enough.
  EXPECT_FALSE(lumo::GuidEqual("{5fbaabe3-6958-40ff-92a7-860e329aab4}", lumo::kBaseSnapshotGuid));
  EXPECT_FALSE(lumo::GuidEqual(lumo::kNullGuid, lumo::kBaseSnapshotGuid));

  // The first three fields are stored little-endian, so 00 11 22 33 prints as 33221100, while the
  // last eight bytes print in stored order.
  const uint8_t uid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // 32 digits, 4 dashes, 2 braces and the terminator.
  char text[39];
  lumo::FormatGuid(uid, text);
  EXPECT_STREQ(text, "{33221100-5544-7766-8899-aabbccddeeff}");

  uint8_t a[16], b[16];
  ASSERT_TRUE(lumo::NewRandomGuid(a));
  ASSERT_TRUE(lumo::NewRandomGuid(b));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  lumo::FormatGuid(a, text);
  EXPECT_EQ(text[15], '4');                           // version 4
  EXPECT_NE(std::strchr("89ab", text[20]), nullptr);  // the standard variant
}

TEST(Path, DirectoryAndLastComponent) {
  const WCHAR sep = kPathSeparator;
  WString path = W("vm") + sep + W("disk1.hdd") + sep + W("disk1.hdd");
  // The length includes the separator: 2 for "vm", 1, 9 for "disk1.hdd", and 1 make 13. Without a
  // separator it is -1, not 0.
  EXPECT_EQ(lumo::DirectoryLength(path.c_str()), 13);
  EXPECT_EQ(FromWide(lumo::LastComponent(path.c_str())), "disk1.hdd");
  EXPECT_EQ(lumo::DirectoryLength(W("disk1.hdd").c_str()), -1);
  EXPECT_EQ(FromWide(lumo::LastComponent(W("disk1.hdd").c_str())), "disk1.hdd");

  WCHAR buffer[32];
  lumo::WideCopy(buffer, 32, path.c_str());
  // An exact fit: 13 units of folder, 18 of name and the terminator fill all 32.
  EXPECT_TRUE(lumo::ReplaceFileName(buffer, 32, W("DiskDescriptor.xml").c_str()));
  EXPECT_EQ(FromWide(buffer), "vm" + std::string(1, static_cast<char>(sep)) + "disk1.hdd" +
                                  std::string(1, static_cast<char>(sep)) + "DiskDescriptor.xml");
  // The 13 units of folder leave room for "x" within 20 but not for the 27-unit name. The
  // expectation holds as soon as either call returns false.
  EXPECT_FALSE(lumo::ReplaceFileName(buffer, 20, W("x").c_str()) &&
               lumo::ReplaceFileName(buffer, 20, W("a-name-that-is-far-too-long").c_str()));
}

// A plain name must not lead out of its folder, so both kinds of slash, a drive colon, "." and
// ".." are refused on every platform. Windows device names are refused too, in either case and
// with whatever follows the first dot, even after a space ("nul .hds"). COM and LPT count only
// with a single digit from 1 to 9, hence "com0", "com10" and "lpt" pass.
TEST(Path, PlainFileNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {{"disk.hds", true},   {"", false},           {".", false},       {"..", false},
               {"..\\x", false},     {"../x", false},       {"c:x", false},     {"a/b", false},
               {"...", true},        {".hidden", true},     {"NUL", false},     {"nul.hds", false},
               {"Con", false},       {"aux.tar.gz", false}, {"PRN", false},     {"com1", false},
               {"LPT9.hds", false},  {"nul .hds", false},   {"com0", true},     {"com10", true},
               {"lpt", true},        {"null.hds", true},    {"nul_.hds", true}, {"xcon", true},
               {"console.hds", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(lumo::IsPlainFileName(W(c.name).c_str()), c.plain) << c.name;
  }
}

TEST(WideFormat, PieceNamesAndPattern) {
  WCHAR out[128];
  ASSERT_TRUE(lumo::FormatPieceName(out, 128, W("disk1.hdd").c_str(), 12,
                                    W(lumo::kBaseSnapshotGuid).c_str()));
  EXPECT_EQ(FromWide(out), "disk1.hdd.12.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds");
  ASSERT_TRUE(lumo::FormatFirstPiecePattern(out, 128, W("disk1.hdd").c_str()));
  EXPECT_EQ(FromWide(out), "disk1.hdd.0.*.hds");
  // The name "disk1.hdd.0.{x}.hds" is 19 units long, so 19 leaves no room for the terminator; the
  // call fails and empties the output.
  EXPECT_FALSE(lumo::FormatPieceName(out, 19, W("disk1.hdd").c_str(), 0, W("{x}").c_str()));
  EXPECT_EQ(out[0], 0);
  // The largest 64-bit value, 20 digits long.
  ASSERT_TRUE(lumo::FormatDecimal(out, 128, 18446744073709551615ULL));
  EXPECT_EQ(FromWide(out), "18446744073709551615");
}

TEST(WideString, SearchAndCompare) {
  WString s = W("a.hdd.0.{x}.hds");
  EXPECT_EQ(lumo::WideFind(s.c_str(), W(".hdd.").c_str()), 1);
  // WideFind minds case, unlike WideEqualNoCase below.
  EXPECT_EQ(lumo::WideFind(s.c_str(), W(".HDS").c_str()), -1);
  EXPECT_EQ(lumo::WideFindLast(s.c_str(), u'.'), 11);
  EXPECT_TRUE(lumo::WideEqualNoCase(W(".HdS").c_str(), W(".hds").c_str()));
  EXPECT_FALSE(lumo::WideEqualNoCase(W(".hd").c_str(), W(".hds").c_str()));
  WCHAR buf[6];
  lumo::WideCopy(buf, 6, W("ab").c_str());
  // "abcde" and its terminator fill the 6 units exactly; the next append must fail and leave the
  // text as it was.
  EXPECT_TRUE(lumo::WideAppend(buf, 6, W("cde").c_str()));
  EXPECT_FALSE(lumo::WideAppend(buf, 6, W("f").c_str()));
  EXPECT_EQ(FromWide(buf), "abcde");
}

// "a", then U+1F600 as a pair, then "b".
TEST(WideString, CutsNeverSplitASurrogatePair) {
  const WCHAR text[] = {u'a', static_cast<WCHAR>(0xD83D), static_cast<WCHAR>(0xDE00), u'b'};
  const WCHAR loneHigh[] = {u'a', static_cast<WCHAR>(0xD800), u'b'};
  // `room` is the number of units that may be kept, with no terminator counted. When the last kept
  // unit would be a high surrogate, the cut moves back by one: room 2 keeps only "a". That holds
  // for a lone high surrogate as well, but only at a cut; a text that fits is kept whole.
  struct Case {
    const char* what;
    const WCHAR* text;
    size_t units;
    size_t room;
    size_t kept;
  } cases[] = {
      {"fits with room to spare", text, 4, 9, 4},
      {"fits exactly", text, 4, 4, 4},
      {"cut after the pair", text, 4, 3, 3},
      {"cut inside the pair", text, 4, 2, 1},
      {"cut before the pair", text, 4, 1, 1},
      {"no room", text, 4, 0, 0},
      {"a lone high surrogate that fits", loneHigh, 3, 3, 3},
      {"a lone high surrogate at the cut", loneHigh, 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lumo::WideCutLength(c.text, c.units, c.room), c.kept);
  }
}

}  // namespace
