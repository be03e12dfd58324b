// The codes the library stores in the error cell, told in words: its own
// codes by name, the system's (Windows numbering everywhere) by number.
#ifndef ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
#define ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_

#include <cstdint>
#include <string>

namespace lumo {

// The system's code for a file another program holds.
constexpr int32_t kSharingViolationCode = 32;

// "the file is in use by another program (system error 32)", or the bare
// code for one without a text here: for sentences about a file.
std::string SystemErrorText(uint32_t code);

// "ERR_READ_ONLY (the disk can only be read)", "system error 112 (the disk
// is full)", "system error 1234", or "no error code from the library" for 0:
// for any code of the error cell.
std::string DescribeErrorCode(int32_t code);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
