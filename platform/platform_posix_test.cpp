// What the core relies on from the non-Windows layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_helper.h"
#include "tests/fixture.h"

namespace {

using lumo_test::TempDir;
using lumo_test::WString;

// The default share mode lets others read but not write, so a second OpenRw with the same default
// is refused while the first handle is open. OPEN_EXISTING means a missing file is an error and is
// not created.
HANDLE OpenRw(const WString& path, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// With the default share mode this clashes with any handle that has write access. A test that
// wants a reader beside a writer must pass FILE_SHARE_WRITE as well.
HANDLE OpenRo(const WString& path, DWORD share = FILE_SHARE_READ) {
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Share mode 0 shuts out other opens for as long as the handle lives, so a test must close it
// before it looks at the file through another handle. Existing content is dropped at the open.
HANDLE CreateAlways(const WString& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

TEST(PlatformShare, ReadWriteBesideShareReadIsRefusedReadOnlyIsAllowed) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abc");
  HANDLE held = OpenRw(dir.Wide("f"));
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // Both handles ask for write and neither shares it, so each side alone is reason enough to
  // refuse.
  EXPECT_EQ(OpenRw(dir.Wide("f")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  // A reader that lets others write is compatible with the writer.
  HANDLE reader = OpenRo(dir.Wide("f"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  // One that lets others only read is not: the writer is already there.
  EXPECT_EQ(OpenRo(dir.Wide("f")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(held));
  // With both earlier handles closed, the same open that failed above must succeed, which shows
  // that a claim ends with its handle.
  HANDLE again = OpenRw(dir.Wide("f"));
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST(PlatformShare, FileHeldWithoutSharingCannotBeOpenedOrDeleted) {
  TempDir dir;
  HANDLE created = CreateAlways(dir.Wide("inner"));
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenRo(dir.Wide("inner"), FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A plain POSIX unlink succeeds on an open file, so the layer has to check for holders itself
  // before it deletes.
  EXPECT_FALSE(DeleteFileW(dir.Wide("inner").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(created);
  EXPECT_TRUE(DeleteFileW(dir.Wide("inner").c_str()));
  EXPECT_EQ(GetFileAttributesW(dir.Wide("inner").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A second process holding a handle, until told to go or killed.
class Holder {
 public:
  // The child opens `path` with `open` and reports whether it got it.
  template <typename OpenFn>
  explicit Holder(OpenFn open) {
    // The ready pipe carries one byte from child to parent. The go pipe never carries data:
    // closing its write end is the signal to leave.
    int ready[2], go[2];
    // An early return leaves pid_ at -1 and admitted_ false, so Release does nothing and the
    // caller's check on admitted() fails.
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child inherits a copy of the write end. If it stayed open here, the read below would
      // never see the end of the pipe and the child would wait for itself.
      close(go[1]);
      // The handle is not stored because nobody closes it by hand. It stays open until the process
      // ends, and that end is what the test examines.
      const char got = open() != INVALID_HANDLE_VALUE ? 'y' : 'n';
      if (write(ready[1], &got, 1) != 1) _exit(2);
      char c;
      // Blocks until the parent closes go_; read then returns 0 and the loop ends.
      while (read(go[0], &c, 1) > 0) {
      }
      // _exit skips destructors and exit handlers, so the child does not tear down the test
      // objects it inherited through fork.
      _exit(0);
    }
    // Without this close, a child that died before reporting would leave the parent blocked in
    // read; now the parent gets end of file instead.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char got = 0;
    // A reported 'n' and a child that ended without a word both count as not admitted.
    admitted_ = read(ready[0], &got, 1) == 1 && got == 'y';
    close(ready[0]);
  }
  ~Holder() { Release(); }
  bool admitted() const { return admitted_; }
  // Ends the child: normally, or with SIGKILL, which closes nothing itself.
  void Release(bool kill9 = false) {
    // Makes a second call harmless: the destructor runs after an explicit Release and finds pid_
    // already at -1.
    if (pid_ <= 0) return;
    // The kill comes before the close of go_, otherwise the child could wake up and exit normally
    // first.
    if (kill9) kill(pid_, SIGKILL);
    close(go_);
    int status = 0;
    // Waiting matters for more than the zombie. Once waitpid returns, the kernel has closed the
    // child's descriptors, so the caller can open the file at once without racing the child's
    // exit.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool admitted_ = false;
};

// One way of opening a file; the name only serves failure messages.
struct Form {
  const char* name;
  DWORD access;
  DWORD share;
};
// The racing test takes entry 0 and needs it to be a form that excludes itself, so keep a writer
// that does not share writing in first place.
const Form kForms[] = {
    {"read-write, share read", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ},
    {"read-only, share read", GENERIC_READ, FILE_SHARE_READ},
    {"read-only, share all", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
    {"write-only, no sharing", GENERIC_WRITE, 0},
};

HANDLE OpenForm(const WString& path, const Form& form) {
  return CreateFileW(path.c_str(), form.access, form.share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The Windows rule: each side's access must be allowed by the other's share.
bool Compatible(const Form& a, const Form& b) {
  // Read and write are checked separately. "read-write, share read" and "read-only, share all"
  // fit, since the first shares the reading the second wants and the second shares everything. Two
  // "read-write, share read" handles do not, as neither shares writing. "write-only, no sharing"
  // fits with none of the forms, itself included.
  auto allows = [](const Form& sharer, const Form& user) {
    return (!(user.access & GENERIC_READ) || (sharer.share & FILE_SHARE_READ)) &&
           (!(user.access & GENERIC_WRITE) || (sharer.share & FILE_SHARE_WRITE));
  };
  return allows(a, b) && allows(b, a);
}

// Runs all 16 ordered pairs of forms, each with a normal and a killed holder, so 32 rounds. The
// expected answer comes from Compatible, not from a table.
TEST(PlatformShare, AnotherProcessIsHeldToTheRuleUntilItsHandleGoes) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abc");
  const WString path = dir.Wide("f");
  for (const Form& held : kForms) {
    for (const Form& second : kForms) {
      // A killed holder runs no cleanup code, so its claim must be tied to something the system
      // drops along with the process.
      for (bool kill9 : {false, true}) {
        SCOPED_TRACE(std::string(held.name) + " held by another process, then " + second.name +
                     (kill9 ? ", holder killed" : ""));
        // The lambda runs in the child. The holder is built before this process opens anything, so
        // the child inherits no handle of ours from this round.
        Holder holder([&] { return OpenForm(path, held); });
        ASSERT_TRUE(holder.admitted());
        // Clears the code so that a leftover sharing violation from an earlier round cannot
        // satisfy the check below.
        SetLastError(0);
        HANDLE h = OpenForm(path, second);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, Compatible(held, second));
        if (h == INVALID_HANDLE_VALUE) {
          EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        } else {
          CloseHandle(h);
        }
        holder.Release(kill9);
        // Our own handle is closed by now, so a refusal here could only come from a claim the
        // ended holder left behind.
        h = OpenForm(path, second);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the holder's claim outlived it";
        CloseHandle(h);
      }
    }
  }
}

// Of two processes opening for writing at once, never both get in.
TEST(PlatformShare, RacingWritersAreNeverBothAdmitted) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abc");
  const WString path = dir.Wide("f");
  // The counters must sit in a shared mapping: ordinary memory is copied at fork, and each child
  // would count for itself.
  auto* inside = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>) * 3,
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  new (&inside[0]) std::atomic<int>(0);  // holders right now
  new (&inside[1]) std::atomic<int>(0);  // times two held at once
  new (&inside[2]) std::atomic<int>(0);  // admissions
  constexpr int kRounds = 300;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE h = OpenForm(path, kForms[0]);
        // A refusal is a normal outcome and uses up a round, so each child makes exactly 300
        // attempts and the test cannot hang.
        if (h == INVALID_HANDLE_VALUE) continue;
        inside[2].fetch_add(1);
        // fetch_add returns the old value, so anything but 0 means the other child is inside at
        // this moment.
        if (inside[0].fetch_add(1) != 0) inside[1].fetch_add(1);
        // Holds the file a little longer, which gives the other child a real chance to run into
        // it.
        usleep(20);
        // The count goes down before the handle closes. The other way round, the other child could
        // get in between the two steps and be counted as an overlap that never happened.
        inside[0].fetch_sub(1);
        CloseHandle(h);
      }
      _exit(0);
    }
  }
  // Both children must have ended before the counters are read, or the totals would still be
  // moving.
  for (pid_t child : children) waitpid(child, nullptr, 0);
  EXPECT_EQ(inside[1].load(), 0);
  EXPECT_GT(inside[2].load(), 0);  // the writers took turns, not only refusals
  munmap(inside, sizeof(std::atomic<int>) * 3);
}

// A plain open of a FIFO for reading blocks until a writer appears. A layer that did this would
// hang the test, so coming back with an error is part of what is tested.
TEST(PlatformFile, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The copy leaves the last byte alone, and the structure was zeroed above, so the path is
  // terminated even if it fills the field.
  std::strncpy(address.sun_path, (dir / "sock").c_str(), sizeof address.sun_path - 1);
  // bind alone creates the socket file; nobody has to listen for the open to be tried.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A character device behind a link: the type that counts is that of the target, not of the link.
  lumo_test::fs::create_symlink("/dev/zero", dir / "zero");
  lumo_test::fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  for (const char* name : {"fifo", "sock", "zero", "link-to-fifo"}) {
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(name) + ", " + form.name);
      SetLastError(0);
      EXPECT_EQ(OpenForm(dir.Wide(name), form), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_BAD_FILE_TYPE);
    }
  }
  close(sock);
}

TEST(PlatformFile, FlushNeedsWriteAccessAndFoldersFlushWithBackupSemantics) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abc");
  HANDLE reader = OpenRo(dir.Wide("f"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  // Both handles share reading and writing, so they can be open together.
  HANDLE writer = OpenRw(dir.Wide("f"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  // POSIX fsync also works on a read-only descriptor, so the layer must remember the access a
  // handle was opened with to refuse this.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FlushFileBuffers(writer));
  CloseHandle(reader);
  CloseHandle(writer);
  // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS; without it ErrorCodes expects
  // ERROR_ACCESS_DENIED. Unlike a file, the folder may be flushed through a handle with read
  // access only.
  HANDLE folder = CreateFileW(dir.Wide("").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FlushFileBuffers(folder));
  CloseHandle(folder);
  EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformFile, FinalPathFollowsLinks) {
  TempDir dir;
  lumo_test::fs::create_directory(dir / "real");
  lumo_test::WriteFileText(dir / "real" / "f", "abc");
  lumo_test::fs::create_directory_symlink(dir / "real", dir / "alias");
  // Two links lie on the way: "link" points into "alias", which points to "real". Both must be
  // resolved.
  lumo_test::fs::create_symlink(dir / "alias" / "f", dir / "link");
  HANDLE h = OpenRo(dir.Wide("link"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // too.
  const std::string expected = lumo_test::fs::canonical(dir / "real" / "f").string();
  WCHAR small[4];
  // A buffer that is too small yields the size needed with the terminator; the call below that
  // fits yields the length without it. Comparing with a byte count holds as long as the path is
  // ASCII.
  EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0), expected.size() + 1);
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetFinalPathNameByHandleW(h, name, MAX_PATH, 0), expected.size());
  EXPECT_EQ(lumo_test::FromWide(name), expected);
  CloseHandle(h);
}

TEST(PlatformFile, CreateAlwaysReplacesContent) {
  TempDir dir;
  // The old text is longer than the new one, so a file that was not cut would show its tail after
  // "new".
  lumo_test::WriteFileText(dir / "f", "old content that is long");
  HANDLE h = CreateAlways(dir.Wide("f"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "new", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  CloseHandle(h);
  auto bytes = lumo_test::ReadFileBytes(dir / "f");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
}

TEST(PlatformFile, PositionsAreKeptPerHandleAndFileEndReportsTheSize) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "0123456789");
  HANDLE a = OpenRo(dir.Wide("f"), FILE_SHARE_READ);
  HANDLE b = OpenRo(dir.Wide("f"), FILE_SHARE_READ);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);

  LARGE_INTEGER zero{}, at{}, end{};
  at.QuadPart = 6;
  // Handle a goes to 6 and b to the end. If the two shared a position, the read through a below
  // would start at 10 and return nothing instead of "678".
  ASSERT_TRUE(SetFilePointerEx(a, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetFilePointerEx(b, zero, &end, FILE_END));
  EXPECT_EQ(end.QuadPart, 10);

  char buf[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(a, buf, 3, &got, nullptr));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, 3), "678");

  // At the end of the file a read moves nothing and succeeds.
  got = 99;
  // got was set to 99 so that the 0 below proves the call wrote it. Callers recognise the end of
  // the file by success with 0 bytes.
  EXPECT_TRUE(ReadFile(b, buf, 4, &got, nullptr));
  EXPECT_EQ(got, 0u);

  // Starts at 7 to show that the upper half of the size is really written, even when it is 0.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(a, &high), 10u);
  EXPECT_EQ(high, 0u);
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(b, &size));
  EXPECT_EQ(size.QuadPart, 10);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(PlatformFile, ErrorCodes) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "ro", "x");
  lumo_test::SetReadOnly(dir / "ro", true);
  // A missing last component and a missing parent directory give different codes, and callers may
  // rely on the difference.
  struct Case {
    WString path;
    DWORD access;
    DWORD code;
  } cases[] = {
      {dir.Wide("missing"), GENERIC_READ, ERROR_FILE_NOT_FOUND},
      {dir.Wide("nodir/file"), GENERIC_READ, ERROR_PATH_NOT_FOUND},
      {dir.Wide("ro"), GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {dir.Wide(""), GENERIC_READ, ERROR_ACCESS_DENIED},  // a directory
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HANDLE h = CreateFileW(c.path.c_str(), c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << lumo_test::FromWide(c.path.c_str());
    EXPECT_EQ(GetLastError(), c.code) << lumo_test::FromWide(c.path.c_str());
  }
  // The read-only file still opens for reading, and refuses replacement.
  HANDLE h = OpenRo(dir.Wide("ro"));
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // CREATE_ALWAYS would drop the content, so the read-only mark has to stop it just as it stops a
  // write to an existing file.
  EXPECT_EQ(CreateAlways(dir.Wide("ro")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  EXPECT_EQ(GetFileAttributesW(dir.Wide("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(dir.Wide("ro").c_str()) & FILE_ATTRIBUTE_READONLY,
            FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CreateAlways(dir.Wide("nodir/new")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Two of the five names match "d.hdd.0.*.hds". The others differ in the digit, the start or the
// missing suffix.
TEST(PlatformFind, MatchesOneStarAndReportsWriteTimes) {
  TempDir dir;
  for (const char* name :
       {"d.hdd.0.{a}.hds", "d.hdd.0.{b}.hds", "d.hdd.1.{a}.hds", "d.hdd", "x.hdd.0.{a}.hds"}) {
    lumo_test::WriteFileText(dir / name, "x");
  }
  // The times are set explicitly because files written right after each other could carry the same
  // one, and the comparison below needs a clear order.
  lumo_test::SetMtime(dir / "d.hdd.0.{a}.hds", -100);
  lumo_test::SetMtime(dir / "d.hdd.0.{b}.hds", -50);

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(dir.Wide("d.hdd.0.*.hds").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW already delivers the first match, so with two matches just one FindNextFileW
  // succeeds.
  std::vector<std::string> names{lumo_test::FromWide(data.cFileName)};
  FILETIME first = data.ftLastWriteTime;
  ASSERT_TRUE(FindNextFileW(find, &data));
  names.push_back(lumo_test::FromWide(data.cFileName));
  FILETIME second = data.ftLastWriteTime;
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));

  // The order counts: {a} must come before {b}, and the time comparison below relies on the same
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"d.hdd.0.{a}.hds", "d.hdd.0.{b}.hds"}));
  EXPECT_EQ(CompareFileTime(&second, &first), 1);
  EXPECT_EQ(CompareFileTime(&first, &second), -1);
  EXPECT_EQ(CompareFileTime(&first, &first), 0);

  EXPECT_EQ(FindFirstFileW(dir.Wide("none.*.hds").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(PlatformText, Utf8RoundTripAndReplacement) {
  const char utf8[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € U+1F600
  WCHAR wide[16];
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 16);
  // Ten bytes become six units: one each for a, é and €, two for U+1F600 and the terminator, which
  // is counted because the length was given as -1.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[2], 0x20AC);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(wide[4], 0xDE00);
  char back[32];
  // 1 + 2 + 3 + 4 bytes and the terminator make 11.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 32, nullptr, nullptr), 11);
  EXPECT_STREQ(back, utf8);
  // Too small a destination fails with the system's code.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // An invalid byte becomes U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xFF", -1, wide, 16), 2);
  EXPECT_EQ(wide[0], 0xFFFD);
}

TEST(PlatformDrive, TableDrivesBothFunctions) {
  // The drive table outlives a single test, so it is emptied both here and at the end.
  lumo_test::ClearDrives();
  EXPECT_EQ(GetDriveTypeW(u"Z:\\"), DRIVE_NO_ROOT_DIR);
  // Set with a small z and asked for with a capital one: the case of the letter must not matter.
  lumo_test::SetDrive(u'z', DRIVE_REMOTE, u"\\\\server\\share");
  EXPECT_EQ(GetDriveTypeW(u"Z:\\"), DRIVE_REMOTE);
  WCHAR remote[32];
  DWORD length = 32;
  EXPECT_EQ(WNetGetConnectionW(u"Z:", remote, &length), NO_ERROR);
  EXPECT_EQ(lumo_test::FromWide(remote), "\\\\server\\share");
  // The length goes both ways: room on the way in, units needed on the way out. "\\server\share"
  // has 14 characters, so with the terminator 15 come back.
  length = 4;
  EXPECT_EQ(WNetGetConnectionW(u"Z:", remote, &length), ERROR_MORE_DATA);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(WNetGetConnectionW(u"Y:", remote, &length), ERROR_NOT_CONNECTED);
  lumo_test::ClearDrives();
}

TEST(PlatformFaults, NthCallFailsAndTransfersShorten) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "0123456789");
  HANDLE h = OpenRw(dir.Wide("f"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[10];
  DWORD n = 0;

  // Reads and writes share one count here. The read is call 1, the first write is call 2 and
  // fails, and the second write goes through because the fault fires once. CountedCalls includes
  // the failed call, hence 3.
  lumo_test::FailNthCall(lumo_test::kFaultRead | lumo_test::kFaultWrite, 2, ERROR_DISK_FULL);
  EXPECT_TRUE(ReadFile(h, buf, 2, &n, nullptr));
  EXPECT_FALSE(WriteFile(h, "zz", 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(lumo_test::FaultFired());
  EXPECT_TRUE(WriteFile(h, "zz", 2, &n, nullptr));
  EXPECT_EQ(lumo_test::CountedCalls(), 3);

  lumo_test::ShortenNthTransfer(lumo_test::kFaultWrite, 1);
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
  // A shortened transfer still returns TRUE. Only the byte count tells that 4 of 8 bytes were
  // written, so callers have to check it.
  EXPECT_TRUE(WriteFile(h, "abcdefgh", 8, &n, nullptr));
  EXPECT_EQ(n, 4u);
  // The faults are cleared before the test ends so that none is left armed for later calls.
  lumo_test::ClearFaults();
  CloseHandle(h);
  auto bytes = lumo_test::ReadFileBytes(dir / "f");
  // The read left the position at 2, so "zz" landed on offsets 2 and 3 and "abcd" covered it. Had
  // the failed write moved the position, "zz" would still show at 4 and 5.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd456789");
}

TEST(PlatformPaths, GetFullPathNameJoinsTheCurrentDirectory) {
  const std::string cwd = lumo_test::fs::current_path().string();
  // Repeated slashes and "." are dropped, while ".." stays, because behind a link it may lead
  // somewhere other than the text suggests. A backslash is an ordinary character, so "N:\x" is a
  // relative name with no directory part.
  struct Case {
    std::string given;
    std::string full;
    std::string filePart;  // "" for none
  } cases[] = {
      {"/a/b.hds", "/a/b.hds", "b.hds"},
      {"//a/./b//./c", "/a/b/c", "c"},
      {"/a/../b", "/a/../b", "b"},  // resolved by the system, after links
      {"/a/", "/a/", ""},
      {"/", "/", ""},
      {"d/x.hds", cwd + "/d/x.hds", "x.hds"},
      {"./x", cwd + "/x", "x"},
      {"N:\\x", cwd + "/N:\\x", "N:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const WString given = lumo_test::ToWide(c.given);
    WCHAR buffer[4096];
    // Starts out non-null, so a path that ends in a slash passes only if the call itself sets the
    // pointer to null.
    WCHAR* filePart = buffer;
    const DWORD units = GetFullPathNameW(given.c_str(), 4096, buffer, &filePart);
    EXPECT_EQ(lumo_test::FromWide(buffer), c.full);
    EXPECT_EQ(units, lumo_test::ToWide(c.full).size());
    EXPECT_EQ(filePart == nullptr ? "" : lumo_test::FromWide(filePart), c.filePart);
    // A buffer one unit short: the units needed, terminator included, and
    // nothing written.
    buffer[0] = u'q';
    // "/a/b.hds" is 8 units long. With room for 8 the terminator does not fit, so the call returns
    // 9.
    EXPECT_EQ(GetFullPathNameW(given.c_str(), units, buffer, nullptr), units + 1);
    EXPECT_EQ(buffer[0], u'q');
  }
  SetLastError(0);
  EXPECT_EQ(GetFullPathNameW(u"", 10, nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace

namespace {

// Durability and size: cutting and growing at the handle's position, and
// both refused through a handle that may only read.
TEST(PlatformSize, SetEndOfFileCutsOrGrowsAtThePositionAndFlushNeedsWriteAccess) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abcdef");
  HANDLE file = OpenRw(dir.Wide("f"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Size 3 cuts the six bytes; size 5 then grows the file again, and the new bytes must be zeros,
  // not the old "de". The length 5 is passed because a string built from the literal alone would
  // end at the first zero byte.
  for (const auto& [size, expected] :
       std::vector<std::pair<LONGLONG, std::string>>{{3, "abc"}, {5, std::string("abc\0\0", 5)}}) {
    LARGE_INTEGER at;
    at.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(file));
    EXPECT_TRUE(FlushFileBuffers(file));
    const lumo_test::Bytes bytes = lumo_test::ReadFileBytes(dir / "f");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }
  CloseHandle(file);

  // The writer is closed first, since this reader does not share writing and would be refused
  // beside it.
  HANDLE reader = OpenRo(dir.Wide("f"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  EXPECT_FALSE(FlushFileBuffers(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

// Room for growth: reserving keeps the size and the content; an allocation
// size at or below the end cuts the file there, which gives the reserved
// room back. The standard information tells both sizes.
TEST(PlatformSize, AllocationInfoReservesPastTheEndOrCuts) {
  TempDir dir;
  lumo_test::WriteFileText(dir / "f", "abcdef");
  HANDLE file = OpenRw(dir.Wide("f"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = 8 << 20;
  // Not every file system can reserve; one that can must not change the file.
  FILE_STANDARD_INFO standard;
  // The reservation may fail, so its checks are conditional. The cut below stands outside the
  // condition and must work everywhere.
  if (SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info)) {
    EXPECT_EQ(lumo_test::fs::file_size(dir / "f"), 6u);
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
    EXPECT_GE(standard.AllocationSize.QuadPart, 8 << 20);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 6);
  }
  // 4 is below the current end of 6, so this request cuts the content instead of reserving room.
  info.AllocationSize.QuadPart = 4;
  EXPECT_TRUE(SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info));
  const lumo_test::Bytes bytes = lumo_test::ReadFileBytes(dir / "f");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
  ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
  // At most 64 KiB may remain allocated, far below the 8 MiB asked for above, so a reservation
  // that survived the cut would be noticed.
  EXPECT_LE(standard.AllocationSize.QuadPart, 64 << 10);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 4);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the block size of the file system.
  EXPECT_EQ(standard.AllocationSize.QuadPart, static_cast<LONGLONG>(st.st_blocks) * 512);
  info.AllocationSize.QuadPart = -1;
  EXPECT_FALSE(SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);

  HANDLE reader = OpenRo(dir.Wide("f"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The size itself is valid, so the refusal can only be due to the handle's read access.
  info.AllocationSize.QuadPart = 1 << 20;
  EXPECT_FALSE(SetFileInformationByHandle(reader, FileAllocationInfo, &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

}  // namespace

namespace {

// Asks for the allocated ranges within length bytes from the given offset, with room for that many
// entries. The success flag comes back apart from the list, because a call that fails for lack of
// room still delivers the ranges that fit.
std::vector<FILE_ALLOCATED_RANGE_BUFFER> DataRanges(HANDLE file, LONGLONG from, LONGLONG length,
                                                    size_t room, BOOL* answered) {
  FILE_ALLOCATED_RANGE_BUFFER asked;
  asked.FileOffset.QuadPart = from;
  asked.Length.QuadPart = length;
  std::vector<FILE_ALLOCATED_RANGE_BUFFER> ranges(room);
  DWORD returned = 0;
  *answered =
      DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, ranges.data(),
                      static_cast<DWORD>(room * sizeof ranges[0]), &returned, nullptr);
  // The call reports bytes, not entries. If two ranges exist and room is 1, one entry's worth of
  // bytes comes back and the list keeps one element.
  ranges.resize(returned / sizeof ranges[0]);
  return ranges;
}

// A zeroed range reads as zeros and gives its space back, the size stays,
// and the allocated ranges then go round the hole; a range past the end
// never makes the file grow.
TEST(PlatformSparse, ZeroDataPunchesAHoleThatTheRangesShow) {
  TempDir dir;
  constexpr uint32_t kMiB = 1u << 20;
  // The filler is not zero, so the bytes zeroed later stand out from those that must stay.
  lumo_test::WriteFileBytes(dir / "f", lumo_test::Bytes(3 * kMiB, 0x5a));
  HANDLE file = OpenRw(dir.Wide("f"));
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
  struct stat before;
  ASSERT_EQ(stat((dir / "f").c_str(), &before), 0);

  FILE_ZERO_DATA_INFORMATION zero;
  // The start is included and the end is not: bytes from 1 MiB up to but not including 2 MiB
  // become zero. The four byte checks below sit on either side of both edges.
  zero.FileOffset.QuadPart = kMiB;
  zero.BeyondFinalZero.QuadPart = 2 * kMiB;
  ASSERT_TRUE(DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                              nullptr));
  const lumo_test::Bytes bytes = lumo_test::ReadFileBytes(dir / "f");
  ASSERT_EQ(bytes.size(), 3u * kMiB);
  EXPECT_EQ(bytes[kMiB - 1], 0x5a);
  EXPECT_EQ(bytes[kMiB], 0);
  EXPECT_EQ(bytes[2 * kMiB - 1], 0);
  EXPECT_EQ(bytes[2 * kMiB], 0x5a);
  struct stat after;
  ASSERT_EQ(stat((dir / "f").c_str(), &after), 0);
  // Reading zeros is not enough, as writing zeros would do that too. The file must also occupy at
  // least 1 MiB less than before.
  EXPECT_LE(after.st_blocks * 512, before.st_blocks * 512 - kMiB);

  BOOL answered = FALSE;
  // Room for four although two are expected, so a superfluous range would show up.
  const auto ranges = DataRanges(file, 0, 3 * kMiB, 4, &answered);
  ASSERT_TRUE(answered);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].FileOffset.QuadPart, 0);
  EXPECT_EQ(ranges[0].Length.QuadPart, kMiB);
  EXPECT_EQ(ranges[1].FileOffset.QuadPart, 2 * kMiB);
  EXPECT_EQ(ranges[1].Length.QuadPart, kMiB);
  // The hole alone holds nothing; more ranges than room is ERROR_MORE_DATA
  // with those that fit.
  EXPECT_TRUE(DataRanges(file, kMiB, kMiB, 1, &answered).empty());
  EXPECT_TRUE(answered);
  EXPECT_EQ(DataRanges(file, 0, 3 * kMiB, 1, &answered).size(), 1u);
  EXPECT_FALSE(answered);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

  // This range starts 512 bytes before the end and runs 2 MiB past it. The part inside is zeroed
  // and the size stays at 3 MiB.
  zero.FileOffset.QuadPart = 3 * kMiB - 512;
  zero.BeyondFinalZero.QuadPart = 5 * kMiB;
  ASSERT_TRUE(DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                              nullptr));
  EXPECT_EQ(lumo_test::fs::file_size(dir / "f"), 3u * kMiB);
  // The end now lies before the start, which is an invalid range rather than an empty one.
  zero.BeyondFinalZero.QuadPart = 0;
  EXPECT_FALSE(DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(file, 0x12345, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);

  // Reading alone: neither sparse nor zeroed.
  HANDLE reader = OpenRo(dir.Wide("f"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(
      DeviceIoControl(reader, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A valid range, so that only the missing write access can be the reason for the refusal.
  zero.FileOffset.QuadPart = 0;
  zero.BeyondFinalZero.QuadPart = kMiB;
  EXPECT_FALSE(DeviceIoControl(reader, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The first byte lies in the range just refused and outside all earlier ones, so it must still
  // hold the filler.
  EXPECT_EQ(lumo_test::ReadFileBytes(dir / "f")[0], 0x5a);
  CloseHandle(reader);
}

}  // namespace
