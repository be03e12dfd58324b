// Names for the codes the library stores in the host's error cell.
#ifndef ZARNLUMO_TOOLS_LUMO_ERROR_NAMES_H_
#define ZARNLUMO_TOOLS_LUMO_ERROR_NAMES_H_

#include <cstdint>
#include <string>

namespace lumo_cli {

// The system's code (Windows numbering everywhere) for a file another
// program holds.
constexpr int32_t kSharingViolation = 32;

// "ERR_READ_ONLY (the disk can only be read)", "system error 112 (the disk is
// full)", "system error 1234", or "no error code from the library" for 0.
std::string DescribeErrorCode(int32_t code);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_ERROR_NAMES_H_
