/*
 * Carries out the system interface with Win32 calls, turning UTF-8 into the UTF-16 those calls
 * take and back. Console events reach a handler that sets a flag, which InterruptRequested reads.
 * A SystemFile keeps one handle and two facts about it: regular_ decides whether a write goes to
 * its offset or follows the last one, and owned_ whether Close may close the handle. A failed call
 * leaves its cause in the thread's last error, so SystemErrorText has to come before another call
 * replaces it.
 */
#include "tools/lumo/system.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// After <windows.h>, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;  // 1 + the event that asked first

// Windows runs this on a thread of its own, so it does no more than set the flag. CTRL_C_EVENT is
// 0, hence the 1 added: Ctrl-C stores 1 and Ctrl-Break 2, and 0 still means that nothing was
// asked.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_interrupted != 0) return FALSE;  // the default handler ends the process
  g_interrupted = static_cast<std::sig_atomic_t>(event + 1);
  return TRUE;
}

FileIdentity IdentityOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return {};
  FileIdentity identity;
  identity.known = true;
  identity.volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves fit in `low`, so `high` stays 0: halves 2 and 5 give 0x200000005.
  identity.low = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

}  // namespace

// Windows hands a program its command line in the local code page, so it is
// read again as UTF-16.
std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Starts at 1 to pass over the program's name; when the split fails, `wide` is null and the list
  // comes back empty.
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const std::wstring arg(wide[i]);
    args.push_back(Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(wide);
  return args;
}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void UseBinaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return g_interrupted != 0; }

std::string InterruptName() {
  return g_interrupted == CTRL_BREAK_EVENT + 1 ? "Ctrl-Break" : "Ctrl-C";
}

fs::path PathFromUtf8(const std::string& utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return fs::path(std::wstring(wide.begin(), wide.end()));
}

std::string PathToUtf8(const fs::path& path) {
  const std::wstring& wide = path.native();
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

LumoPath ToLumoPath(const fs::path& path) { return LumoPath(path.native()); }

// Backup semantics let this open directories too. A path that cannot be opened gives an identity
// that is not `known`, which equals no other.
FileIdentity IdentityOf(const fs::path& path) {
  // No access asked: this neither disturbs nor is refused by those who hold
  // the file, the disk's own handles included.
  HANDLE handle =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const FileIdentity identity = IdentityOfHandle(handle);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  return identity;
}

void StartWriteback(const fs::path&) {}

uint64_t AllocatedBytes(const fs::path& path) {
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(path.c_str(), &high);
  // 0xFFFFFFFF is also a valid low half, so only the last error tells a failure from such a size.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return 0;
  return (static_cast<uint64_t>(high) << 32) | low;
}

// ---------------------------------------------------------------------------
// Raw images in and out.

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

SystemFile::~SystemFile() { Close(); }

bool SystemFile::OpenForReading(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(file);
  owned_ = true;
  regular_ = GetFileType(file) == FILE_TYPE_DISK;
  return true;
}

bool SystemFile::OpenForWriting(const fs::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(file);
  owned_ = true;
  regular_ = GetFileType(file) == FILE_TYPE_DISK;
  return true;
}

FileIdentity SystemFile::Identity() const { return IdentityOfHandle(AsHandle(handle_)); }

void SystemFile::UseStandardInput() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  handle_ = reinterpret_cast<intptr_t>(input);
  regular_ = GetFileType(input) == FILE_TYPE_DISK;
}

void SystemFile::UseStandardOutput() {
  handle_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
  regular_ = false;  // written in order, even when it is a file
}

bool SystemFile::Read(uint8_t* buffer, size_t size, size_t* got) {
  DWORD read = 0;
  // ReadFile takes a 32-bit count: 4 GiB cast as it is would become 0 and look like the end of the
  // input. One call therefore gives at most 1 GiB.
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(AsHandle(handle_), buffer, wanted, &read, nullptr)) {
    // The writing end of a pipe went away: the input has ended.
    if (GetLastError() != ERROR_BROKEN_PIPE) return false;
    read = 0;
  }
  *got = read;
  return true;
}

bool SystemFile::WaitForInput(int milliseconds) {
  // Only a pipe can be peeked; a console counts as ready at once, and the read itself may then
  // block.
  if (regular_ || GetFileType(AsHandle(handle_)) != FILE_TYPE_PIPE) return true;
  // Looks before it sleeps, so 0 milliseconds still makes one check; 25 makes checks at counts of
  // 0, 10, 20 and 30, then gives up.
  for (int waited = 0;; waited += 10) {
    DWORD available = 0;
    // A failure (the writer has gone) is ready too: the read then ends.
    if (!PeekNamedPipe(AsHandle(handle_), nullptr, 0, nullptr, &available, nullptr) ||
        available != 0) {
      return true;
    }
    if (waited >= milliseconds) return false;
    Sleep(10);
  }
}

bool SystemFile::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  if (!regular_) return Write(data, size);
  while (size != 0) {
    OVERLAPPED at = {};
    // The offset travels in two halves: 5 GiB is 1 in OffsetHigh and 0x40000000 in Offset.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!WriteFile(AsHandle(handle_), data, piece, &written, &at)) return false;
    // Without this, a write that takes nothing would be repeated for ever; the error set here
    // gives SystemErrorText a cause to report.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
    offset += written;
  }
  return true;
}

bool SystemFile::Write(const uint8_t* data, size_t size) {
  while (size != 0) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!WriteFile(AsHandle(handle_), data, piece, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool SystemFile::SetLength(uint64_t length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool SystemFile::Sync() { return FlushFileBuffers(AsHandle(handle_)) != 0; }

bool SystemFile::Close() {
  if (!owned_ || handle_ == -1) return true;
  const HANDLE file = AsHandle(handle_);
  // Forgotten before the call, so that a second Close, or the destructor after it, finds nothing
  // to close even when CloseHandle fails.
  handle_ = -1;
  owned_ = false;
  return CloseHandle(file) != 0;
}

std::string SystemErrorText() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide;
  for (DWORD i = 0; i < length; ++i) wide.push_back(static_cast<char16_t>(text[i]));
  LocalFree(text);
  // System messages usually end in a full stop and a line break, which would sit badly inside a
  // longer message. If nothing is left, the number stands in, as in "system error 5".
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u'.')) {
    wide.pop_back();
  }
  if (wide.empty()) return "system error " + std::to_string(code);
  return Utf16ToUtf8(wide);
}

}  // namespace lumo_cli
