/*
 * Checks the codec against tables of text and expected results, malformed input included. Each
 * UTF-8 case runs through both the lenient and the strict conversion, so one row fixes what is
 * replaced and whether the text is refused. A separate test fixes what the strict form leaves
 * behind when it fails, and the last covers the way back from UTF-16.
 */
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte that starts no valid sequence is one U+FFFD; the strict form
// refuses the text instead.
TEST(TextCodec, Utf8ToUtf16) {
  // valid is the answer expected of the strict form. Text with a NUL inside is built with its
  // length, since a bare literal would end there. Some literals are split because a hex escape
  // takes every hex digit that follows: "\x9d" and "A" would otherwise run together.
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
    bool valid;
  } cases[] = {
      {"empty", "", u"", true},
      {"ASCII", "disk1.hdd", u"disk1.hdd", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       u"\u00e9\u20ac\U0001D11E", true},
      {"the last code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF", true},
      {"an embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"a stray continuation byte", "a\x80z", u"a\uFFFDz", false},
      {"a sequence cut at the end", "a\xe2\x82", u"a\uFFFD\uFFFD", false},
      {"a sequence cut by ASCII",
       "\xf0\x9d"
       "A",
       u"\uFFFD\uFFFD"
       "A",
       false},
      {"an overlong two-byte form", "\xc0\xaf", u"\uFFFD\uFFFD", false},
      {"an overlong three-byte form", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD", false},
      {"an overlong four-byte form", "\xf0\x82\x82\xac", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"an encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"a byte that is never UTF-8",
       "\xff"
       "a",
       u"\uFFFD"
       "a",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lumo::Utf8ToUtf16(c.utf8.data(), c.utf8.size()), c.utf16);
    std::u16string strict;
    EXPECT_EQ(lumo::Utf8ToUtf16Strict(c.utf8.data(), c.utf8.size(), &strict), c.valid);
    if (c.valid) {
      // After a refusal strict holds only the part before the bad byte, so it is compared for
      // valid text alone.
      EXPECT_EQ(strict, c.utf16);
    }
  }
}

// C3 asks for one continuation byte and "(" is none, so decoding fails at the third byte. The
// valid "(cd" after it must not be appended.
TEST(TextCodec, StrictStopsAtTheFirstBadByte) {
  std::u16string out;
  EXPECT_FALSE(lumo::Utf8ToUtf16Strict("ab\xc3(cd", 6, &out));
  EXPECT_EQ(out, u"ab");
}

// A surrogate that is not half of a pair is one U+FFFD.
TEST(TextCodec, Utf16ToUtf8) {
  struct Case {
    const char* what;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"empty", u"", ""},
      {"every length", u"a\u00e9\u20ac\U0001D11E", "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"a lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b",
       "a\xef\xbf\xbd"
       "b"},
      {"a lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
      {"a high surrogate at the end", std::u16string(u"x") + char16_t(0xDBFF), "x\xef\xbf\xbd"},
      {"a pair in reverse order", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"two highs, then a low",
       std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lumo::Utf16ToUtf8(c.utf16.data(), c.utf16.size()), c.utf8);
  }
}

}  // namespace
