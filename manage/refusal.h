// How an operation of manage/ says no: the reason for its caller, the code
// in the error cell.
#ifndef ZARNLUMO_MANAGE_REFUSAL_H_
#define ZARNLUMO_MANAGE_REFUSAL_H_

#include <cstdint>
#include <string>

#include "common/error_cell.h"

namespace lumo {

// `why` into `*problem` and `code` into the error cell (0 keeps what a
// failed system call stored there); false, for `return Refuse(...)`.
inline bool Refuse(std::string* problem, const std::string& why, int32_t code) {
  *problem = why;
  if (code != 0) StoreError(code);
  return false;
}

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_REFUSAL_H_
