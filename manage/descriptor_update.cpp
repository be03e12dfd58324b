/*
 * Counts only a durable replacement as success and otherwise keeps the system's error code.
 */
#include "manage/descriptor_update.h"

#include "common/error_cell.h"

namespace lumo {

bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text) {
  if (ReplaceFileDurably(descriptorPath, text) == Replaced::kDurable) return true;
  StoreLastSystemError();
  return false;
}

}  // namespace lumo
