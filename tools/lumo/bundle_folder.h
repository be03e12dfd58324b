// The folder of a bundle about to be made (by create or convert), and what
// a failed making left in it.
#ifndef ZARNLUMO_TOOLS_LUMO_BUNDLE_FOLDER_H_
#define ZARNLUMO_TOOLS_LUMO_BUNDLE_FOLDER_H_

#include <string>

#include "tools/lumo/system.h"

namespace lumo_cli {

// The bundle folder, made here if it did not exist. Throws Failure for "-"
// and when PATH holds anything already: a new disk would replace a disk's
// files.
fs::path PrepareFolder(const std::string& argument, bool* madeFolder);

// What a failed creation left in the folder, one entry per line.
std::string DescribeLeftovers(const fs::path& folder, const fs::path& innerFile);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_BUNDLE_FOLDER_H_
