// The codes the library stores in the error cell, told in words: its own
// codes by name, the system's (Windows numbering everywhere) by number.
#ifndef ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
#define ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_

#include <cstdint>
#include <string>

namespace lumo {

// The system's code for a file another program holds.
constexpr int32_t kSharingViolationCode = 32;
// The system's code for a request that cannot be met as asked (a fast zero
// that would have to write).
constexpr int32_t kNotSupportedCode = 50;

// "the file is in use by another program (system error 32)", or the bare
// code for one without a text here: for sentences about a file.
std::string SystemErrorText(uint32_t code);

// "ERR_READ_ONLY (the disk can only be read)", "system error 112 (the disk
// is full)", "system error 1234", or "no error code from the library" for 0:
// for any code of the error cell.
std::string DescribeErrorCode(int32_t code);

// For scripts: the library's name of one of its own codes ("ERR_READ_ONLY"),
// or empty for a system code or 0.
std::string ErrorCodeName(int32_t code);
// A short, stable name of what kind of failure `code` tells: "in-use",
// "not-found", "read-only", "access-denied", "no-space", "exists",
// "damaged", "io-error", "out-of-range", "bad-argument", or "failed" for any
// other code and for 0.
const char* ErrorCause(int32_t code);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
