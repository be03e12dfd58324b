/*
 * Checks path resolution against a small tree of real files, built under the system's temporary
 * folder and removed at the end.
 */
#include "tools/lumo/path_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/lumo/command.h"

namespace lumo_cli {
namespace {

TEST(ResolveDiskPath, ABundleFolderStandsForItsInnerFile) {
  const fs::path root = fs::temp_directory_path() / "lumo_path_text_test";
  // A run that stopped midway may have left its tree here, and leftovers could change the results
  // below.
  fs::remove_all(root);
  fs::create_directories(root / "disk1.hdd");
  fs::create_directories(root / "plain folder");
  std::ofstream(root / "disk1.hdd" / "DiskDescriptor.xml").put('x');
  std::ofstream(root / "lone.hds").put('x');

  // No inner disk1.hdd was created: the descriptor alone marks the folder as a bundle, and the
  // path is still formed.
  const fs::path inner = ResolveDiskPath(PathToUtf8(root / "disk1.hdd"));
  EXPECT_EQ(inner, AbsolutePath(root / "disk1.hdd" / "disk1.hdd"));
  // A trailing separator names the same folder.
  EXPECT_EQ(ResolveDiskPath(PathToUtf8(root / "disk1.hdd") + "/"), inner);
  EXPECT_EQ(ResolveDiskPath(PathToUtf8(root / "lone.hds")), AbsolutePath(root / "lone.hds"));
  EXPECT_TRUE(ResolveDiskPath(PathToUtf8(root / "lone.hds")).is_absolute());
  EXPECT_THROW(ResolveDiskPath(PathToUtf8(root / "missing.hdd")), Failure);
  EXPECT_THROW(ResolveDiskPath(PathToUtf8(root / "plain folder")), Failure);
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumo_cli
