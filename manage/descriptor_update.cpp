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

DescriptorReplacement ReplaceDescriptorDurably(const WCHAR* descriptorPath,
                                               const std::string& text) {
  std::unique_ptr<WCHAR[]> temporary(new WCHAR[kPathUnits]());
  if (!WideCopy(temporary.get(), kPathUnits, descriptorPath) ||
      !WideAppend(temporary.get(), kPathUnits, kDescriptorUpdateSuffix)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    StoreLastSystemError();
    return DescriptorReplacement::kNotReplaced;
  }
  const bool written = WriteWhole(temporary.get(), text);
  if (written && MoveFileExW(temporary.get(), descriptorPath,
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return DescriptorReplacement::kDurable;
  }
  StoreLastSystemError();
  const DWORD code = GetLastError();
  // A move that failed only at the folder's flush has taken the temporary
  // name away; a file that cannot be looked at is taken as moved too, the
  // side on which nothing the descriptor may name is thrown away.
  if (written && GetFileAttributesW(temporary.get()) == INVALID_FILE_ATTRIBUTES) {
    SetLastError(code);
    return DescriptorReplacement::kNotDurable;
  }
  DeleteFileW(temporary.get());
  SetLastError(code);
  return DescriptorReplacement::kNotReplaced;
}

bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text) {
  return ReplaceDescriptorDurably(descriptorPath, text) == DescriptorReplacement::kDurable;
}

}  // namespace lumo
