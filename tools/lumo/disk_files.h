// The files a disk is made of, told by identity rather than by name, so
// that an export never overwrites one of them and an import never reads one.
#ifndef ZARNLUMO_TOOLS_LUMO_DISK_FILES_H_
#define ZARNLUMO_TOOLS_LUMO_DISK_FILES_H_

#include <string>
#include <vector>

#include "tools/lumo/system.h"

namespace lumo_cli {

// The disk's own files as its folder shows them: the file lumo hands the
// library, and in a bundle (a folder with DiskDescriptor.xml, or one named
// like the file) everything in it; elsewhere the pieces "<name>.*.hds"
// beside the file. Links count as the files they reach.
struct DiskFiles {
  explicit DiskFiles(const fs::path& diskPath);
  bool Holds(const FileIdentity& file) const;

  std::vector<FileIdentity> files;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_DISK_FILES_H_
