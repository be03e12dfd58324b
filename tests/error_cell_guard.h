// The error cell registered for a scope: a failed ASSERT returns early, and
// the library must not keep storing into a cell that has left the stack.
#ifndef ZARNLUMO_TESTS_ERROR_CELL_GUARD_H_
#define ZARNLUMO_TESTS_ERROR_CELL_GUARD_H_

#include <cstdint>

#include "ZarnLumo.h"

namespace lumo_test {

// Registers `cell` on construction and no cell on destruction.
class ErrorCellGuard {
 public:
  explicit ErrorCellGuard(int32_t* cell) { Lumo_SetErrorBuffer(cell); }
  ~ErrorCellGuard() { Lumo_SetErrorBuffer(nullptr); }
  ErrorCellGuard(const ErrorCellGuard&) = delete;
  ErrorCellGuard& operator=(const ErrorCellGuard&) = delete;
};

}  // namespace lumo_test

#endif  // ZARNLUMO_TESTS_ERROR_CELL_GUARD_H_
