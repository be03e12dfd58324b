/*
 * Checks the text for zero, for the library's codes, and for system codes with and without a known
 * meaning.
 */
#include "tools/lumo/error_names.h"

#include <gtest/gtest.h>

#include "ZarnLumo.h"

namespace lumo_cli {
namespace {

TEST(DescribeErrorCode, NamesLibraryCodesAndNumbersSystemCodes) {
  struct Case {
    int32_t code;
    const char* starts;
  } cases[] = {
      {0, "no error code from the library"},
      {ERR_READ_FAILED, "ERR_READ_FAILED ("},
      {ERR_WRITE_FAILED, "ERR_WRITE_FAILED ("},
      {ERR_OPEN_FAILED, "ERR_OPEN_FAILED ("},
      {ERR_SECTOR_RANGE, "ERR_SECTOR_RANGE ("},
      {ERR_READ_ONLY, "ERR_READ_ONLY ("},
      {112, "system error 112 (the disk is full)"},
      {5, "system error 5 (access denied)"},
      {4242, "system error 4242"},
      {0x20000104, "system error 536871172"},
  };
  for (const Case& c : cases) {
    const std::string text = DescribeErrorCode(c.code);
    // rfind from position 0 matches only at the start, so the wording after a library code's name
    // may change freely.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.code << " gave " << text;
  }
  // The prefix check above would also accept a meaning added after the number; this one does not.
  EXPECT_EQ(DescribeErrorCode(4242), "system error 4242");
}

}  // namespace
}  // namespace lumo_cli
