/*
 * Checks conversion in both directions, the replacement of a lone surrogate, and the refusal of
 * malformed UTF-8.
 */
#include "tools/lumo/utf_text.h"

#include <gtest/gtest.h>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

TEST(Utf8ToUtf16, ConvertsEveryPlaneAndBack) {
  // "disk", e acute, euro sign, a musical symbol outside the first plane.
  const std::string utf8 = "disk\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";
  const std::u16string utf16 = u"disk\u00e9\u20ac\U0001D11E";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  // The literals are split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(Utf16ToUtf8(u"a\xd800"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Utf8ToUtf16, RefusesBrokenText) {
  // Among these are stray and cut-off sequences, overlong forms of '/', an encoded surrogate
  // (U+D800) and a value past U+10FFFF.
  const char* bad[] = {"\x80",         "a\xc3",        "\xc0\xaf",
                       "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                       "\xf0\x9d\x84", "\xff"};
  for (const char* text : bad) EXPECT_THROW(Utf8ToUtf16(text), Failure) << text;
}

}  // namespace
}  // namespace lumo_cli
