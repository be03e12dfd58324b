// The file API behaviour the disk code relies on, checked the same way
// against the real Windows API (under Wine in the Windows build) and against
// our platform layer: whatever passes here holds on both systems.
#include <gtest/gtest.h>

#include <string>

#include "ZarnLumo.h"
#include "common/path.h"
#include "disk/lumo_file.h"
#include "interface/io_object_slots.h"
#include "platform/platform.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace {

using lumo_test::FromWide;
using lumo_test::TempDir;
using lumo_test::WString;

// The three ways the library opens files.
enum Form { kReadWrite, kReadOnly, kCreate };
const char* const kFormNames[] = {"read-write, share read", "read-only, share read",
                                  "create, no sharing"};

HANDLE OpenAs(Form form, const WString& path) {
  switch (form) {
    case kReadWrite:
      return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    case kReadOnly:
      return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    case kCreate:
      return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return INVALID_HANDLE_VALUE;
}

// A disk opened once keeps a second opener out, even its read-only fallback,
// because the first holds write access and lets others only read; two
// read-only openers coexist; a file being created admits nobody.
TEST(FileApiSharing, TheLibrarysOpenFormsAgainstEachOther) {
  struct Case {
    Form held;
    Form second;
    bool admitted;
  } cases[] = {
      {kReadWrite, kReadWrite, false}, {kReadWrite, kReadOnly, false}, {kReadWrite, kCreate, false},
      {kReadOnly, kReadWrite, false},  {kReadOnly, kReadOnly, true},   {kReadOnly, kCreate, false},
      {kCreate, kReadWrite, false},    {kCreate, kReadOnly, false},    {kCreate, kCreate, false},
  };
  TempDir dir;
  const WString path = dir.Wide("disk1.hdd");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kFormNames[c.held]) + " held, then " + kFormNames[c.second]);
    lumo_test::WriteFileText(dir / "disk1.hdd", "");
    HANDLE held = OpenAs(c.held, path);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE second = OpenAs(c.second, path);
    if (c.admitted) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE);
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(held);
    // Once the holder is gone the file opens in every form again.
    HANDLE after = OpenAs(c.second, path);
    EXPECT_NE(after, INVALID_HANDLE_VALUE);
    CloseHandle(after);
  }
}

const LumoPathChar* HostPath(const WString& path) {
  return reinterpret_cast<const LumoPathChar*>(path.c_str());
}

// A new expanding disk of 4096 sectors in a bundle of its own.
WString CreateBundle(const TempDir& dir, ProgressCallback progress = nullptr) {
  lumo_test::fs::create_directories(dir / "disk1.hdd");
  const WString inner = dir.Wide("disk1.hdd") + kPathSeparator + LUMO_TEXT("disk1.hdd");
  EXPECT_EQ(CreateLumoFile(HostPath(inner), nullptr, 4096, 0, 0, nullptr, nullptr, progress), 1);
  return inner;
}

// While one host uses a disk, a second one cannot read it: the disk's files
// are held for writing and shared for reading only.
TEST(FileApiSharing, ADiskInUseKeepsASecondHostOut) {
  TempDir dir;
  const WString inner = CreateBundle(dir);
  const lumo_test::Bytes data = lumo_test::Pattern(5, 0, 1);
  lumo_test::Bytes got(512);
  int32_t cell = 0;
  lumo_test::ErrorCellGuard registered(&cell);

  LumoIOObject* first = CreateLumoIOObject(HostPath(inner), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->slots->WriteSectors(first, 0, 1, data.data()), 1u);
  // The disk is in use: no second object, whatever its pieces alone would
  // open as, and the cell says why.
  LumoIOObject* second = CreateLumoIOObject(HostPath(inner), nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(cell, static_cast<int32_t>(ERROR_SHARING_VIOLATION));
  if (second != nullptr) second->slots->Destroy(second, 1);
  first->slots->Destroy(first, 1);

  LumoIOObject* after = CreateLumoIOObject(HostPath(inner), nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->slots->ReadSectors(after, 0, 1, got.data()), 1u);
  EXPECT_EQ(got, data);
  after->slots->Destroy(after, 1);
}

// What the progress callback saw when it tried to open the disk and its
// inner file while the disk was being created.
bool g_triedDuringCreation = false;
bool g_diskOpenedDuringCreation = false;
DWORD g_codeDuringCreation = 0;
WString g_inner;

int32_t TryTheDisk(uint32_t) {
  if (!g_triedDuringCreation) {
    g_triedDuringCreation = true;
    LumoIOObject* disk = CreateLumoIOObject(HostPath(g_inner), nullptr);
    g_diskOpenedDuringCreation = disk != nullptr;
    if (disk != nullptr) disk->slots->Destroy(disk, 1);
    SetLastError(0);
    HANDLE inner = CreateFileW(g_inner.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    g_codeDuringCreation = GetLastError();
    if (inner != INVALID_HANDLE_VALUE) CloseHandle(inner);
  }
  return 1;
}

// While a disk is created, nothing opens it: a new one's inner file is not
// there yet, and the files of one being replaced are held exclusively.
TEST(FileApiSharing, NobodyOpensTheDiskWhileItIsCreated) {
  TempDir dir;
  g_inner = dir.Wide("disk1.hdd") + kPathSeparator + LUMO_TEXT("disk1.hdd");
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a disk" : "a new disk");
    g_triedDuringCreation = false;
    EXPECT_EQ(CreateBundle(dir, TryTheDisk), g_inner);
    EXPECT_TRUE(g_triedDuringCreation);
    EXPECT_FALSE(g_diskOpenedDuringCreation);
    EXPECT_EQ(g_codeDuringCreation,
              static_cast<DWORD>(replacing ? ERROR_SHARING_VIOLATION : ERROR_FILE_NOT_FOUND));
  }
  // Released once the disk is written.
  HANDLE h = OpenAs(kReadWrite, g_inner);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The codes that reach the error cell as raw system codes.
TEST(FileApiErrors, MissingFilesAndDirectories) {
  TempDir dir;
  const WString inMissingDir = dir.Wide("nodir") + kPathSeparator + LUMO_TEXT("disk1.hdd");
  WIN32_FIND_DATAW found;
  auto attempt = [&](const char* what, auto operation, DWORD code) {
    SetLastError(0);
    const bool failed = operation();
    EXPECT_TRUE(failed) << what;
    EXPECT_EQ(GetLastError(), code) << what;
  };
  auto refused = [](HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return true;
    CloseHandle(h);
    return false;
  };
  attempt(
      "open a missing file", [&] { return refused(OpenAs(kReadOnly, dir.Wide("none.hds"))); },
      ERROR_FILE_NOT_FOUND);
  attempt(
      "open in a missing directory", [&] { return refused(OpenAs(kReadOnly, inMissingDir)); },
      ERROR_PATH_NOT_FOUND);
  attempt(
      "create in a missing directory", [&] { return refused(OpenAs(kCreate, inMissingDir)); },
      ERROR_PATH_NOT_FOUND);
  attempt(
      "attributes of a missing file",
      [&] { return GetFileAttributesW(dir.Wide("none.hds").c_str()) == INVALID_FILE_ATTRIBUTES; },
      ERROR_FILE_NOT_FOUND);
  attempt(
      "attributes in a missing directory",
      [&] { return GetFileAttributesW(inMissingDir.c_str()) == INVALID_FILE_ATTRIBUTES; },
      ERROR_PATH_NOT_FOUND);
  attempt(
      "delete a missing file", [&] { return !DeleteFileW(dir.Wide("none.hds").c_str()); },
      ERROR_FILE_NOT_FOUND);
  attempt(
      "find with no match",
      [&] { return FindFirstFileW(dir.Wide("*.xml").c_str(), &found) == INVALID_HANDLE_VALUE; },
      ERROR_FILE_NOT_FOUND);
}

// What the read-only fallbacks rely on: the write open is refused, the read
// open is not.
TEST(FileApiErrors, ReadOnlyFileRefusesWritingOnly) {
  if (!lumo_test::ReadOnlyIsEnforced()) {
    GTEST_SKIP() << "read-only files are writable here (Wine run by root)";
  }
  TempDir dir;
  lumo_test::WriteFileText(dir / "ro.hds", "x");
  lumo_test::SetReadOnly(dir / "ro.hds", true);
  for (Form form : {kReadWrite, kCreate}) {
    SetLastError(0);
    EXPECT_EQ(OpenAs(form, dir.Wide("ro.hds")), INVALID_HANDLE_VALUE) << kFormNames[form];
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << kFormNames[form];
  }
  HANDLE h = OpenAs(kReadOnly, dir.Wide("ro.hds"));
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Paths joined with the core's separator and helpers name real files.
TEST(FileApiPaths, SeparatorAndHelpersNameRealFiles) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "disk1.hdd", "");
  WString path = dir.Wide("disk1.hdd");
  ASSERT_GT(lumo::DirectoryLength(path.c_str()), 0);
  EXPECT_EQ(path[lumo::DirectoryLength(path.c_str()) - 1], kPathSeparator);

  WString buffer = path;
  buffer.resize(lumo::kPathUnits);
  ASSERT_TRUE(lumo::ReplaceFileName(&buffer[0], buffer.size(), LUMO_TEXT("disk1.hdd.0.hds")));
  HANDLE created = OpenAs(kCreate, buffer.c_str());
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);
  EXPECT_TRUE(lumo_test::fs::exists(dir / "disk1.hdd.0.hds"));

  ASSERT_TRUE(lumo::ReplaceFileName(&buffer[0], buffer.size(), LUMO_TEXT("*.hds")));
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(buffer.c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FromWide(found.cFileName), "disk1.hdd.0.hds");
  EXPECT_FALSE(FindNextFileW(find, &found));
  FindClose(find);
}

// Paths that no drive mapping applies to reach GetPath as given, made
// absolute. On Windows this asks the real drive and networking functions;
// elsewhere drive letters and backslashes mean nothing, and every one of
// these names a file in the current directory.
TEST(FileApiPaths, UnmappedPathsStayUnchangedInGetPath) {
#ifdef _WIN32
  constexpr bool kDrivesHere = true;
#else
  constexpr bool kDrivesHere = false;
#endif
  struct Case {
    const char* given;
    bool absolute;
  } cases[] = {
      {"Q:\\x\\disk1.hdd", kDrivesHere},            // a drive letter with no remembered connection
      {"\\\\host\\share\\disk1.hdd", kDrivesHere},  // already a network name
      {"disk1.hdd\\disk1.hdd", false},              // relative
  };
  for (const Case& c : cases) {
    const std::string given = c.given;
    const std::string expected =
        c.absolute ? given : (lumo_test::fs::current_path() / given).u8string();
    auto* object = new IOObject_LumoFile;
    object->Attach(
        new CLumoFile(lumo_test::ToWide(std::string(given)).c_str(), nullptr, 0, 0, 0, nullptr));
    const LumoIOObjectSlots& slots = *reinterpret_cast<LumoIOObject*>(object)->slots;
    LumoIOObject* host = reinterpret_cast<LumoIOObject*>(object);
    const LumoPathChar* resolved = slots.GetPath(host);
    ASSERT_NE(resolved, nullptr) << given;
    EXPECT_EQ(FromWide(reinterpret_cast<const WCHAR*>(resolved)), expected);
    EXPECT_EQ(slots.IsOpen(host), 0u) << given;
    slots.Destroy(host, 1);
  }
#ifdef _WIN32
  // A path on a local drive, as every temporary path here is.
  TempDir dir;
  const WString local = dir.Wide("disk1.hdd");
  ASSERT_EQ(local[1], L':');
  CLumoFile disk(local.c_str(), nullptr, CLumoFile::Unopened{});
  EXPECT_EQ(WString(disk.m_path), local);
#endif
}

}  // namespace
