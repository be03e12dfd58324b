#include "common/error_cell.h"

namespace lumo {

namespace {
int32_t* g_errorCell = nullptr;
}  // namespace

void SetErrorCell(int32_t* cell) { g_errorCell = cell; }

int32_t* ErrorCell() { return g_errorCell; }

void StoreError(int32_t code) {
  if (g_errorCell != nullptr) *g_errorCell = code;
}

void StoreLastSystemError() {
  if (g_errorCell != nullptr) *g_errorCell = static_cast<int32_t>(GetLastError());
}

}  // namespace lumo
