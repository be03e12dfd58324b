/*
 * Turns what the user typed into an absolute path, and that into the file to open. ResolveDiskPath
 * normalises first, because a folder's own last name supplies the name of its inner file.
 */
#include "tools/lumo/path_text.h"

#include <system_error>

#include "tools/lumo/command.h"

namespace lumo_cli {

fs::path AbsolutePath(const fs::path& path) {
  if (path.empty()) throw Failure("the path is empty");
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) throw Failure(PathToUtf8(path) + ": " + error.message());
  absolute = absolute.lexically_normal();
  // A trailing separator leaves an empty filename, so "/a/disk1.hdd/" is cut to "/a/disk1.hdd"; a
  // bare root has no relative part and stays whole.
  if (absolute.has_relative_path() && absolute.filename().empty()) {
    absolute = absolute.parent_path();
  }
  absolute.make_preferred();
  return absolute;
}

fs::path ResolveDiskPath(const std::string& argument) {
  if (argument == "-") {
    throw Failure("standard input cannot be a disk here; name the disk's folder or file");
  }
  fs::path path = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure(argument + ": no such file or folder", 0, "not-found");
  if (fs::is_directory(status)) {
    fs::path inner = path / path.filename();
    // Either sign of a disk is enough, so with a descriptor alone the inner path returned may not
    // exist.
    if (!fs::exists(inner, error) && !fs::exists(path / "DiskDescriptor.xml", error)) {
      throw Failure(argument + " is a folder that holds no disk (no DiskDescriptor.xml, no " +
                    PathToUtf8(path.filename()) + " inside)");
    }
    return inner;
  }
  return path;
}

}  // namespace lumo_cli
