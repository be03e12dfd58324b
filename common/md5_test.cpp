/*
 * Checks lumo::Md5 against known digests, each taken in one call over a whole buffer. One table
 * holds well-known reference inputs, the other runs of one letter whose lengths sit around the
 * 64-byte block. Hex turns the 16 raw bytes into text, so both tables can hold their digests as
 * strings.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // The high half of the byte goes first, so 0xd4 gives "d4". The digits are lowercase because
    // the tables are and the comparison is exact.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST(Md5, MatchesTheReferenceVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    uint8_t digest[lumo::kMd5Bytes];
    lumo::Md5(c.input.data(), c.input.size(), digest);
    // The std::string on the left makes this a comparison of text, not of pointers; the input is
    // printed on a mismatch.
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest) << '"' << c.input << '"';
  }
}

// Lengths around the padding boundary: 55 bytes still take one final block,
// 56 need two.
TEST(Md5, PaddingBoundariesGiveKnownDigests) {
  struct Case {
    size_t length;
    const char* digest;
  };
  // Digests of that many 'a' bytes.
  const Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const Case& c : cases) {
    const std::string input(c.length, 'a');
    uint8_t digest[lumo::kMd5Bytes];
    lumo::Md5(input.data(), input.size(), digest);
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest) << c.length;
  }
}

}  // namespace
