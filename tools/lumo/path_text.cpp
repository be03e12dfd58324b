#include "tools/lumo/path_text.h"

#include <system_error>

#include "tools/lumo/failure.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {

fs::path PathFromUtf8(const std::string& utf8) {
#ifdef _WIN32
  const std::u16string wide = Utf8ToUtf16(utf8);
  return fs::path(std::wstring(wide.begin(), wide.end()));
#else
  Utf8ToUtf16(utf8);  // only to refuse what the library could not be given
  return fs::path(utf8);
#endif
}

std::string PathToUtf8(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
#else
  return path.native();
#endif
}

fs::path AbsolutePath(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) throw Failure(PathToUtf8(path) + ": " + error.message());
  absolute = absolute.lexically_normal();
  if (absolute.has_relative_path() && absolute.filename().empty()) {
    absolute = absolute.parent_path();
  }
  absolute.make_preferred();
  return absolute;
}

LumoPath ToLumoPath(const fs::path& path) {
#ifdef _WIN32
  return LumoPath(path.native());
#else
  const std::u16string wide = Utf8ToUtf16(path.native());
  return LumoPath(wide.begin(), wide.end());
#endif
}

fs::path ResolveDiskPath(const std::string& argument) {
  const fs::path path = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure(argument + ": no such file or folder");
  if (fs::is_directory(status)) {
    const fs::path inner = path / path.filename();
    if (!fs::exists(inner, error) && !fs::exists(path / "DiskDescriptor.xml", error)) {
      throw Failure(argument + " is a folder that holds no disk (no DiskDescriptor.xml, no " +
                    PathToUtf8(path.filename()) + " inside)");
    }
    return inner;
  }
  return path;
}

}  // namespace lumo_cli
