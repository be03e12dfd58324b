#include "common/error_cell.h"

namespace lumo {

namespace {
int32_t* g_errorCell = nullptr;
thread_local int32_t* t_threadCell = nullptr;

int32_t* Target() { return t_threadCell != nullptr ? t_threadCell : g_errorCell; }

}  // namespace

void SetErrorCell(int32_t* cell) { g_errorCell = cell; }

int32_t* ErrorCell() { return Target(); }

void StoreError(int32_t code) {
  int32_t* cell = Target();
  if (cell != nullptr) *cell = code;
}

void StoreLastSystemError() { StoreError(static_cast<int32_t>(GetLastError())); }

ThreadErrorCell::ThreadErrorCell() : outer_(t_threadCell) { t_threadCell = &code_; }

ThreadErrorCell::~ThreadErrorCell() {
  t_threadCell = outer_;
  // The outer cell still learns of a failure; threads that fail at once
  // leave one of their codes there.
  int32_t* cell = Target();
  if (code_ != 0 && cell != nullptr) __atomic_store_n(cell, code_, __ATOMIC_RELAXED);
}

}  // namespace lumo
