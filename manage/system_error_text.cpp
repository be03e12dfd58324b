/*
 * Turns error codes into text by searching small constant tables. SystemErrorText uses the system
 * table alone, ErrorCodeName the library's alone, and DescribeErrorCode tries the library's first
 * and then the system's. ErrorCause has its own table, which sorts codes of both kinds into a few
 * fixed names. A code that is in no table still gives a result: its number, an empty string or
 * "failed".
 */
#include "manage/system_error_text.h"

#include "ZarnLumo.h"
#include "platform/platform.h"

namespace lumo {
namespace {

// `name` is null in the system table, so code that makes a string of it may search only
// kLibraryCodes.
struct CodeWords {
  int32_t code;
  const char* name;  // the library's own codes only
  const char* words;
};

constexpr CodeWords kLibraryCodes[] = {
    {ERR_READ_FAILED, "ERR_READ_FAILED", "an image file could not be read"},
    {ERR_WRITE_FAILED, "ERR_WRITE_FAILED", "an image file could not be written"},
    {ERR_OPEN_FAILED, "ERR_OPEN_FAILED",
     "the descriptor or an image file could not be opened or is damaged"},
    {ERR_SECTOR_RANGE, "ERR_SECTOR_RANGE", "the sector lies beyond the end of the disk"},
    {ERR_READ_ONLY, "ERR_READ_ONLY", "the disk can only be read"},
};

// The system codes the library passes on.
constexpr CodeWords kSystemCodes[] = {
    {ERROR_FILE_NOT_FOUND, nullptr, "no such file"},
    {ERROR_PATH_NOT_FOUND, nullptr, "no such folder"},
    {ERROR_ACCESS_DENIED, nullptr, "access denied"},
    {ERROR_SHARING_VIOLATION, nullptr, "the file is in use by another program"},
    {ERROR_HANDLE_EOF, nullptr, "the file ends early"},
    {ERROR_FILE_EXISTS, nullptr, "the file exists"},
    {ERROR_NOT_SUPPORTED, nullptr, "not supported"},
    {ERROR_INVALID_PARAMETER, nullptr, "invalid parameter"},
    {ERROR_DISK_FULL, nullptr, "the disk is full"},
    {ERROR_INVALID_NAME, nullptr, "invalid file name"},
    {ERROR_FILENAME_EXCED_RANGE, nullptr, "file name too long"},
};

// The header writes these two codes as plain numbers and does not include platform.h; a number
// that differs stops the build here.
static_assert(kSharingViolationCode == ERROR_SHARING_VIOLATION, "one code for a file in use");
static_assert(kNotSupportedCode == ERROR_NOT_SUPPORTED, "one code for a request not met");

// Null means there are no words for the code; both callers test for it before building a string.
const char* SystemWords(int32_t code) {
  for (const CodeWords& entry : kSystemCodes) {
    if (entry.code == code) return entry.words;
  }
  return nullptr;
}

}  // namespace

std::string SystemErrorText(uint32_t code) {
  // The cast is for the search only. The number is printed from the unsigned value, so a code
  // above the signed range does not turn negative in the text.
  const char* words = SystemWords(static_cast<int32_t>(code));
  const std::string number = "system error " + std::to_string(code);
  return words == nullptr ? number : std::string(words) + " (" + number + ")";
}

std::string DescribeErrorCode(int32_t code) {
  if (code == 0) return "no error code from the library";
  for (const CodeWords& entry : kLibraryCodes) {
    if (entry.code == code) return std::string(entry.name) + " (" + entry.words + ")";
  }
  const std::string number = "system error " + std::to_string(code);
  const char* words = SystemWords(code);
  return words == nullptr ? number : number + " (" + words + ")";
}

std::string ErrorCodeName(int32_t code) {
  if (code == 0) return std::string();
  for (const CodeWords& entry : kLibraryCodes) {
    if (entry.code == code) return entry.name;
  }
  return std::string();
}

// The table is separate from the words above: ERROR_WRITE_PROTECT has a cause here but no words
// there, while ERROR_NOT_SUPPORTED has words but ends as "failed". The result points to a string
// literal, so the caller need not free it.
const char* ErrorCause(int32_t code) {
  struct CodeCause {
    int32_t code;
    const char* cause;
  };
  static constexpr CodeCause kCauses[] = {
      {ERROR_SHARING_VIOLATION, "in-use"},  {ERROR_FILE_NOT_FOUND, "not-found"},
      {ERROR_PATH_NOT_FOUND, "not-found"},  {ERR_READ_ONLY, "read-only"},
      {ERROR_WRITE_PROTECT, "read-only"},   {ERROR_ACCESS_DENIED, "access-denied"},
      {ERROR_DISK_FULL, "no-space"},        {ERROR_FILE_TOO_LARGE, "no-space"},
      {ERROR_FILE_EXISTS, "exists"},        {ERR_OPEN_FAILED, "damaged"},
      {ERROR_HANDLE_EOF, "damaged"},        {ERR_READ_FAILED, "io-error"},
      {ERR_WRITE_FAILED, "io-error"},       {ERROR_IO_DEVICE, "io-error"},
      {ERR_SECTOR_RANGE, "out-of-range"},   {ERROR_INVALID_PARAMETER, "bad-argument"},
      {ERROR_INVALID_NAME, "bad-argument"}, {ERROR_FILENAME_EXCED_RANGE, "bad-argument"},
  };
  for (const CodeCause& entry : kCauses) {
    if (entry.code == code) return entry.cause;
  }
  return "failed";
}

}  // namespace lumo
