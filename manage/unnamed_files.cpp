/*
 * Reads the descriptor at `path` back, spares each listed file it still names and deletes the
 * rest, going on past a failed deletion so that one message lists everything left.
 */
#include "manage/unnamed_files.h"

#include <memory>

#include "common/error_cell.h"

namespace lumo {

bool RemoveUnnamedFiles(const BundleDescriptor& bundle, const WCHAR* path,
                        const std::vector<std::string>& files, const std::string& done,
                        std::string* problem) {
  BundleDescriptor after;
  std::string why;
  // Without a readable descriptor nothing shows which files are unnamed, so none is deleted.
  if (!after.Open(path, BundleDescriptor::Access::kRead, &why)) {
    *problem = done + ", but its image files were left: the new descriptor cannot be read back (" +
               why + ")";
    return false;
  }
  after.Release();
  std::string left;
  DWORD code = ERROR_SUCCESS;
  for (const std::string& file : files) {
    if (after.NamesFile(file.c_str())) continue;
    std::unique_ptr<WCHAR[]> full = bundle.PathOf(file.c_str());
    if (full != nullptr && DeleteFileW(full.get())) continue;
    if (code == ERROR_SUCCESS) code = GetLastError();
    left += (left.empty() ? "" : ", ") + file;
  }
  if (left.empty()) return true;
  // Puts the first failure's code back, as later deletions may have changed it, before the cell is
  // filled.
  SetLastError(code);
  StoreLastSystemError();
  *problem = done + ", but its image files could not be removed: " + left +
             " (\"lumo check --repair\" removes them)";
  return false;
}

}  // namespace lumo
