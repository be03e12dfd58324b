// The host's error cell: the one piece of state shared by every disk.
// Failures store their code here when a cell is registered; nothing ever
// clears it.
#ifndef ZARNLUMO_COMMON_ERROR_CELL_H_
#define ZARNLUMO_COMMON_ERROR_CELL_H_

#include <cstdint>

#include "ZarnLumo.h"
#include "platform/platform.h"

namespace lumo {

// Registers `cell`; null unregisters.
void SetErrorCell(int32_t* cell);
// The registered cell, or null.
int32_t* ErrorCell();

// Stores `code` when a cell is registered; otherwise does nothing.
void StoreError(int32_t code);

// Stores the system's last error code (GetLastError) the same way.
void StoreLastSystemError();

// While one lives, what this thread's calls store goes to its own code
// instead of the registered cell, so that calls on several threads each
// learn their own failure (the registered cell is one for the process). A
// code it holds at its end is stored in the cell that was there before.
class ThreadErrorCell {
 public:
  ThreadErrorCell();
  ~ThreadErrorCell();
  ThreadErrorCell(const ThreadErrorCell&) = delete;
  ThreadErrorCell& operator=(const ThreadErrorCell&) = delete;

 private:
  int32_t code_ = 0;
  int32_t* outer_;  // the thread's cell before this one, or null
};

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_ERROR_CELL_H_
