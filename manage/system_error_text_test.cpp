#include "manage/system_error_text.h"

#include <gtest/gtest.h>

#include "ZarnLumo.h"

namespace lumo {
namespace {

// One table serves both forms: the code first for any code of the cell, the
// words first in sentences about a file.
TEST(ErrorText, NamesLibraryCodesAndNumbersSystemCodes) {
  struct Case {
    int32_t code;
    const char* described;  // DescribeErrorCode starts so
    const char* system;     // SystemErrorText gives exactly this
  } cases[] = {
      {0, "no error code from the library", "system error 0"},
      {ERR_READ_FAILED, "ERR_READ_FAILED (", "system error 536871169"},
      {ERR_WRITE_FAILED, "ERR_WRITE_FAILED (", "system error 536871170"},
      {ERR_OPEN_FAILED, "ERR_OPEN_FAILED (", "system error 536871171"},
      {ERR_SECTOR_RANGE, "ERR_SECTOR_RANGE (", "system error 536871173"},
      {ERR_READ_ONLY, "ERR_READ_ONLY (", "system error 536871176"},
      {112, "system error 112 (the disk is full)", "the disk is full (system error 112)"},
      {5, "system error 5 (access denied)", "access denied (system error 5)"},
      {32, "system error 32 (the file is in use by another program)",
       "the file is in use by another program (system error 32)"},
      {4242, "system error 4242", "system error 4242"},
      {0x20000104, "system error 536871172", "system error 536871172"},
  };
  for (const Case& c : cases) {
    const std::string text = DescribeErrorCode(c.code);
    EXPECT_EQ(text.rfind(c.described, 0), 0u) << c.code << " gave " << text;
    EXPECT_EQ(SystemErrorText(static_cast<uint32_t>(c.code)), c.system);
  }
  EXPECT_EQ(DescribeErrorCode(4242), "system error 4242");
}

}  // namespace
}  // namespace lumo
