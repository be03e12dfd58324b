/*
 * Gathers the identities of a disk's files once, at construction, and answers later questions by
 * comparing against that list, so files that appear afterwards are not in it.
 */
#include "tools/lumo/disk_files.h"

#include <system_error>

namespace lumo_cli {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first so that the subtraction cannot wrap around when `text` is the
  // shorter one.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

DiskFiles::DiskFiles(const fs::path& diskPath) {
  files.push_back(IdentityOf(diskPath));
  const fs::path folder = diskPath.parent_path();
  std::error_code error;
  const bool bundle =
      fs::exists(folder / "DiskDescriptor.xml", error) || folder.filename() == diskPath.filename();
  // The trailing dot keeps neighbours apart: for "a.hdd", "a.hdd.0.hds" matches but "a.hdd2.0.hds"
  // does not.
  const std::string piecePrefix = PathToUtf8(diskPath.filename()) + ".";
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = PathToUtf8(it->path().filename());
    if (bundle || (name.rfind(piecePrefix, 0) == 0 && EndsWith(name, ".hds"))) {
      files.push_back(IdentityOf(it->path()));
    }
  }
}

bool DiskFiles::Holds(const FileIdentity& file) const {
  for (const FileIdentity& own : files) {
    if (own == file) return true;
  }
  return false;
}

}  // namespace lumo_cli
