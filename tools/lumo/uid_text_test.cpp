/*
 * Checks the byte order ParseUid produces, the text it refuses, and the spelling and error message
 * GuidText gives.
 */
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
  // The fifth entry has the full 36 characters but a digit at index 8, so it gets past the length
  // test and fails on the hyphen. Parentheses are not stripped, so the last entry stays at 38
  // characters and fails on length.
  const char* bad[] = {"",
                       "{01234567-89ab-cdef-0123-456789abcdef",
                       "01234567-89ab-cdef-0123-456789abcde",
                       "01234567-89ab-cdef-0123-456789abcdeg",
                       "0123456789ab-cdef-0123-456789abcdef-",
                       "{01234567_89ab_cdef_0123_456789abcdef}",
                       "(01234567-89ab-cdef-0123-456789abcdef)"};
  for (const char* text : bad) EXPECT_THROW(ParseUid(text), UsageError) << text;
}

TEST(GuidText, BracesAndLowerCaseWhateverWasTyped) {
  for (const char* text :
       {"{5FBAABE3-6958-40ff-92a7-860e329aab41}", "5fbaabe3-6958-40FF-92a7-860e329aab41"}) {
    EXPECT_EQ(GuidText(text, "GUID"), "{5fbaabe3-6958-40ff-92a7-860e329aab41}") << text;
  }
  try {
    GuidText("5fbaabe3", "--snapshot");
    ADD_FAILURE() << "took a short GUID";
  } catch (const UsageError& error) {
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the caller's name for the value.
    EXPECT_EQ(std::string(error.what()).rfind("--snapshot must be GUID text", 0), 0u)
        << error.what();
  }
}

}  // namespace
}  // namespace lumo_cli
