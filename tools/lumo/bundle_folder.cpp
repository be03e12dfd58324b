/*
 * Guards the start of making a bundle and explains a failed one. PrepareFolder settles on a folder
 * that is empty or newly made and reports through `madeFolder` which of the two it was.
 * DescribeLeftovers later lists what such a folder holds, as text for the user.
 */
#include "tools/lumo/bundle_folder.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"

namespace lumo_cli {

fs::path PrepareFolder(const std::string& argument, bool* madeFolder) {
  if (argument == "-") {
    throw Failure("standard output cannot hold a new disk; name a new folder such as disk1.hdd");
  }
  fs::path folder = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  *madeFolder = false;
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw Failure(argument + " already exists and is not a folder", 0, "exists");
    }
    // is_empty returns false on an error, so a folder that cannot be listed is refused as well.
    if (!fs::is_empty(folder, error)) {
      throw Failure(argument + " already exists and is not empty; choose a new folder", 0,
                    "exists");
    }
    return folder;
  }
  const fs::path parent = folder.parent_path();
  // Only the last folder of the path is ever made, so its parent has to exist already.
  if (!fs::is_directory(parent, error)) {
    throw Failure("the folder " + PathToUtf8(parent) + " does not exist", 0, "not-found");
  }
  // create_directory returns false without an error if the folder has appeared since the check
  // above. That is refused too, so `*madeFolder` is true only for a folder this call made.
  if (!fs::create_directory(folder, error) || error) {
    throw Failure("cannot make the folder " + argument + ": " + error.message());
  }
  *madeFolder = true;
  return folder;
}

std::string DescribeLeftovers(const fs::path& folder, const fs::path& innerFile) {
  std::vector<std::string> lines;
  std::error_code error;
  bool descriptor = false;
  // With the error code, a folder that cannot be opened yields no entries instead of throwing, and
  // the text then says nothing was left.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = PathToUtf8(entry.path().filename());
    const uint64_t size = entry.is_regular_file(error) ? entry.file_size(error) : 0;
    std::string what = FormatBytes(size);
    if (entry.path().filename() == innerFile.filename()) {
      what = size == 0 ? "the inner file, empty" : "the inner file, " + what;
    }
    if (name == "DiskDescriptor.xml") descriptor = true;
    // Comes after the inner file's test and replaces its wording when the inner file's name ends
    // in ".hds" too.
    if (entry.path().extension() == ".hds") what = "a finished image file, " + FormatBytes(size);
    lines.push_back("  " + name + " (" + what + ")");
  }
  // Directory order is unspecified; sorting makes the text repeatable.
  std::sort(lines.begin(), lines.end());
  if (lines.empty()) return "nothing was left in " + PathToUtf8(folder) + "\n";
  std::string text = "left in " + PathToUtf8(folder) + ":\n";
  for (const std::string& line : lines) text += line + "\n";
  text += descriptor ? "DiskDescriptor.xml may be incomplete"
                     : "no DiskDescriptor.xml was written, so this is not a usable disk";
  text += "; remove the folder before trying again\n";
  return text;
}

}  // namespace lumo_cli
