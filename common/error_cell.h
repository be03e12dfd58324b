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

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_ERROR_CELL_H_
