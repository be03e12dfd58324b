/*
 * Makes failure values from the code in the shared error cell, which has to be read before another
 * operation clears it.
 */
#include "manage/status.h"

#include <utility>

#include "common/error_cell.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

int32_t& Cell() {
  // Registers a cell only when there is none, so a host's own is kept; the static one outlives the
  // call.
  if (ErrorCell() == nullptr) {
    static int32_t own = 0;
    SetErrorCell(&own);
  }
  return *ErrorCell();
}

}  // namespace

Status Status::Error(int32_t code, std::string message) {
  Status status;
  status.failed_ = true;
  status.code_ = code;
  status.message_ = std::move(message);
  return status;
}

void ClearErrorCode() { Cell() = 0; }

int32_t ErrorCode() { return Cell(); }

Status ErrorFromCell(const std::string& what) {
  const int32_t code = ErrorCode();
  return Status::Error(code, what + ": " + DescribeErrorCode(code));
}

Status ErrorWithProblem(const std::string& problem) { return Status::Error(ErrorCode(), problem); }

}  // namespace lumo
