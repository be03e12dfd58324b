#include "common/durable_file.h"

#include <memory>

#include "common/file_io.h"
#include "common/path.h"
#include "common/wide_string.h"

namespace lumo {

namespace {

// The whole text on disk under `path`, before any name points at it.
bool WriteWhole(const WCHAR* path, const std::string& text) {
  // Written in one transfer: a longer text would be cut.
  if (text.size() > UINT32_MAX) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  ScopedHandle file(OpenForShare(path, SharePolicy::kExclusive, Creation::kCreateAlways));
  if (!file.valid()) return false;
  if (!WriteAt(file.get(), 0, text.data(), static_cast<uint32_t>(text.size())) ||
      !FlushFileBuffers(file.get())) {
    return false;
  }
  return CloseHandle(file.release()) != FALSE;
}

}  // namespace

Replaced ReplaceFileDurably(const WCHAR* path, const std::string& text) {
  std::unique_ptr<WCHAR[]> temporary(new WCHAR[kPathUnits]());
  if (!WideCopy(temporary.get(), kPathUnits, path) ||
      !WideAppend(temporary.get(), kPathUnits, kDurableTemporarySuffix)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return Replaced::kNo;
  }
  // Without write-through: its own folder flush would make a failed flush
  // look like a rename that did not happen.
  if (!WriteWhole(temporary.get(), text) ||
      !MoveFileExW(temporary.get(), path, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    DeleteFileW(temporary.get());
    SetLastError(code);
    return Replaced::kNo;
  }
  return FlushFolderOf(path) ? Replaced::kDurable : Replaced::kNotDurable;
}

}  // namespace lumo
