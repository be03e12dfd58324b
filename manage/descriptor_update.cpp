#include "manage/descriptor_update.h"

#include <memory>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/path.h"
#include "common/wide_string.h"

namespace lumo {

namespace {

bool WriteWhole(const WCHAR* path, const std::string& text) {
  ScopedHandle file(
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // The new document must be on disk before its name is.
  if (text.size() > 0xFFFFFFFFu ||
      !WriteAt(file.get(), 0, text.data(), static_cast<uint32_t>(text.size())) ||
      !FlushFileBuffers(file.get())) {
    return false;
  }
  return CloseHandle(file.release()) != FALSE;
}

}  // namespace

bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text) {
  std::unique_ptr<WCHAR[]> temporary(new WCHAR[kPathUnits]());
  if (!WideCopy(temporary.get(), kPathUnits, descriptorPath) ||
      !WideAppend(temporary.get(), kPathUnits, kDescriptorUpdateSuffix)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    StoreLastSystemError();
    return false;
  }
  if (WriteWhole(temporary.get(), text) &&
      MoveFileExW(temporary.get(), descriptorPath,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  StoreLastSystemError();
  const DWORD code = GetLastError();
  DeleteFileW(temporary.get());
  SetLastError(code);
  return false;
}

}  // namespace lumo
