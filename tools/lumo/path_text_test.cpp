#include "tools/lumo/path_text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tools/lumo/failure.h"

namespace lumo_cli {
namespace {

TEST(Utf8ToUtf16, ConvertsEveryPlaneAndBack) {
  // "disk", e acute, euro sign, a musical symbol outside the first plane.
  const std::string utf8 = "disk\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";
  const std::u16string utf16 = u"disk\u00e9\u20ac\U0001D11E";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  EXPECT_EQ(Utf16ToUtf8(u"a\xd800" "b"), "a\xef\xbf\xbd" "b");
}

TEST(Utf8ToUtf16, RefusesBrokenText) {
  const char* bad[] = {"\x80", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                       "\xf4\x90\x80\x80", "\xf0\x9d\x84", "\xff"};
  for (const char* text : bad) EXPECT_THROW(Utf8ToUtf16(text), Failure) << text;
}

TEST(ResolveDiskPath, ABundleFolderStandsForItsInnerFile) {
  const fs::path root = fs::temp_directory_path() / "lumo_path_text_test";
  fs::remove_all(root);
  fs::create_directories(root / "disk1.hdd");
  fs::create_directories(root / "plain folder");
  std::ofstream(root / "disk1.hdd" / "DiskDescriptor.xml").put('x');
  std::ofstream(root / "lone.hds").put('x');

  const fs::path inner = ResolveDiskPath(PathToUtf8(root / "disk1.hdd"));
  EXPECT_EQ(inner, AbsolutePath(root / "disk1.hdd" / "disk1.hdd"));
  // A trailing separator names the same folder.
  EXPECT_EQ(ResolveDiskPath(PathToUtf8(root / "disk1.hdd") + "/"), inner);
  EXPECT_EQ(ResolveDiskPath(PathToUtf8(root / "lone.hds")), AbsolutePath(root / "lone.hds"));
  EXPECT_TRUE(ResolveDiskPath(PathToUtf8(root / "lone.hds")).is_absolute());
  EXPECT_THROW(ResolveDiskPath(PathToUtf8(root / "missing.hdd")), Failure);
  EXPECT_THROW(ResolveDiskPath(PathToUtf8(root / "plain folder")), Failure);

  // The library receives the same path as UTF-16.
  const LumoPath wide = ToLumoPath(inner);
  EXPECT_EQ(LumoPathToUtf8(wide.c_str()), PathToUtf8(inner));
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumo_cli
