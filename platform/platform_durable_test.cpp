// Flushing, renaming over a file and cutting a file, with the Windows rules
// for what may be replaced and by whom.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/fixture.h"

namespace {

using lumo_test::ReadFileBytes;
using lumo_test::TempDir;
using lumo_test::WriteFileText;

// Checks how moves, flushes and cuts behave while handles are open, and which error code each
// refusal leaves. The tests create their files in a temporary folder first, since the opening
// helper only takes files that exist. Each code is read right after the call that failed, before
// another call can overwrite it, and results are judged by rereading the files once the handles
// are closed.
HANDLE Open(const lumo_test::WString& path, DWORD access, DWORD share) {
  return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Built from the whole byte range, so a zero byte does not end the text and a wrong length fails
// the comparison.
std::string Text(const lumo_test::fs::path& path) {
  const lumo_test::Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(PlatformDurable, MoveReplacesOnlyWhenAskedAndWhatNobodyHolds) {
  TempDir dir;
  WriteFileText(dir / "new", "new");
  WriteFileText(dir / "old", "old");
  const DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

  EXPECT_FALSE(MoveFileExW(dir.Wide("new").c_str(), dir.Wide("old").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // No handle shares deletion: a reader keeps its file in place...
  HANDLE reader = Open(dir.Wide("old"), GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The replace flag does not override a holder of the target, and the code differs from the one
  // for a held source below.
  EXPECT_FALSE(MoveFileExW(dir.Wide("new").c_str(), dir.Wide("old").c_str(), replace));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  // ...and a source held so stays where it is.
  HANDLE source = Open(dir.Wide("new"), GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(MoveFileExW(dir.Wide("new").c_str(), dir.Wide("old").c_str(), replace));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(source);
  // Once nobody holds either, the move replaces.
  EXPECT_TRUE(MoveFileExW(dir.Wide("new").c_str(), dir.Wide("old").c_str(), replace));
  EXPECT_EQ(Text(dir / "old"), "new");
  EXPECT_FALSE(lumo_test::fs::exists(dir / "new"));

  // The folder exists and only the name is missing, hence file-not-found rather than
  // path-not-found.
  EXPECT_FALSE(MoveFileExW(dir.Wide("gone").c_str(), dir.Wide("old").c_str(), replace));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  WriteFileText(dir / "other", "x");
  lumo_test::SetReadOnly(dir / "old", true);
  EXPECT_FALSE(MoveFileExW(dir.Wide("other").c_str(), dir.Wide("old").c_str(), replace));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A read-only file also refuses deletion, so the mark is taken off again.
  lumo_test::SetReadOnly(dir / "old", false);
}

TEST(PlatformDurable, FlushAndEndOfFileNeedWriteAccess) {
  TempDir dir;
  WriteFileText(dir / "f", "0123456789");
  // Sharing writes leaves the handle's own missing write access as the cause of both refusals.
  HANDLE reader = Open(dir.Wide("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);

  HANDLE writer = Open(dir.Wide("f"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  LARGE_INTEGER at;
  at.QuadPart = 4;
  // The cut falls at the file pointer: moved to 4, it keeps bytes 0 to 3 of the ten.
  ASSERT_TRUE(SetFilePointerEx(writer, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(writer));
  EXPECT_TRUE(FlushFileBuffers(writer));
  CloseHandle(writer);
  EXPECT_EQ(Text(dir / "f"), "0123");
  EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
