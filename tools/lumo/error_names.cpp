/*
 * Turns a numeric error code into text for a message by searching two constant tables. Library
 * codes are looked up first and shown by name; what is left is treated as a system code and shown
 * by number, with a meaning where the table has one.
 */
#include "tools/lumo/error_names.h"

#include "ZarnLumo.h"

namespace lumo_cli {
namespace {

struct CodeName {
  int32_t code;
  const char* name;
  const char* meaning;
};

// Each entry here needs a name, since DescribeErrorCode builds a std::string from it; the system
// entries leave it null and are shown by number.
constexpr CodeName kLibraryCodes[] = {
    {ERR_READ_FAILED, "ERR_READ_FAILED", "an image file could not be read"},
    {ERR_WRITE_FAILED, "ERR_WRITE_FAILED", "an image file could not be written"},
    {ERR_OPEN_FAILED, "ERR_OPEN_FAILED", "the descriptor or an image file could not be opened or is damaged"},
    {ERR_SECTOR_RANGE, "ERR_SECTOR_RANGE", "the sector lies beyond the end of the disk"},
    {ERR_READ_ONLY, "ERR_READ_ONLY", "the disk can only be read"},
};

// The system codes the library passes on (Windows numbering on every system).
constexpr CodeName kSystemCodes[] = {
    {2, nullptr, "file not found"},
    {3, nullptr, "path not found"},
    {5, nullptr, "access denied"},
    {32, nullptr, "the file is in use"},
    {80, nullptr, "the file exists"},
    {87, nullptr, "invalid parameter"},
    {112, nullptr, "the disk is full"},
    {123, nullptr, "invalid file name"},
    {206, nullptr, "file name too long"},
};

}  // namespace

std::string DescribeErrorCode(int32_t code) {
  if (code == 0) return "no error code from the library";
  for (const CodeName& entry : kLibraryCodes) {
    if (entry.code == code) return std::string(entry.name) + " (" + entry.meaning + ")";
  }
  std::string text = "system error " + std::to_string(code);
  for (const CodeName& entry : kSystemCodes) {
    if (entry.code == code) return text + " (" + entry.meaning + ")";
  }
  // A code in neither table still keeps its number, as in "system error 1234".
  return text;
}

}  // namespace lumo_cli
