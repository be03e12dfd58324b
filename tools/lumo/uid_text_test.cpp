#include "tools/lumo/uid_text.h"

#include <gtest/gtest.h>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

TEST(ParseUid, LaysTheTextOutAsAWindowsGuid) {
  const UidBytes expected = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(ParseUid("{01234567-89ab-cdef-0123-456789abcdef}"), expected);
  EXPECT_EQ(ParseUid("01234567-89AB-CDEF-0123-456789ABCDEF"), expected);
}

TEST(ParseUid, RefusesMalformedText) {
  const char* bad[] = {"",
                       "{01234567-89ab-cdef-0123-456789abcdef",
                       "01234567-89ab-cdef-0123-456789abcde",
                       "01234567-89ab-cdef-0123-456789abcdeg",
                       "0123456789ab-cdef-0123-456789abcdef-",
                       "{01234567_89ab_cdef_0123_456789abcdef}",
                       "(01234567-89ab-cdef-0123-456789abcdef)"};
  for (const char* text : bad) EXPECT_THROW(ParseUid(text), UsageError) << text;
}

}  // namespace
}  // namespace lumo_cli
