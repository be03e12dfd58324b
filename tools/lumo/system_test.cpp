#include "tools/lumo/system.h"

#include <gtest/gtest.h>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

TEST(ToLumoPath, TheLibraryReceivesTheSamePathAsUtf16) {
  // "disk" with e acute: a name beyond ASCII survives every conversion.
  const std::string name = "disk\xc3\xa9.hdd";
  const fs::path path =
      AbsolutePath(fs::temp_directory_path() / PathFromUtf8(name) / PathFromUtf8(name));
  EXPECT_EQ(PathToUtf8(path.filename()), name);
  const LumoPath wide = ToLumoPath(path);
  EXPECT_EQ(LumoPathToUtf8(wide.c_str()), PathToUtf8(path));
  EXPECT_THROW(PathFromUtf8("disk\xff.hdd"), Failure);
}

}  // namespace
}  // namespace lumo_cli
