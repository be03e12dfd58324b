// The test programs' side of platform_calls.h: fault injection and a drive
// table (platform_test_helper.h), in front of the layer's own file calls.
#include <signal.h>

#include <map>
#include <mutex>

#include "platform/platform_calls.h"
#include "platform/platform_test_helper.h"

namespace {

// One plan holds at a time: each function that arms one first resets all fields, so no kill, pause
// or count survives from the plan before.
struct FaultPlan {
  // Bit mask of lumo_test::kFault... kinds; 0 means no plan, and nothing is counted.
  unsigned calls = 0;
  // Counted from 1. With 0 the plan never fires but still counts, which CountedCalls can then
  // report.
  int nth = 0;
  int seen = 0;
  bool shorten = false;
  bool kill = false;
  bool fired = false;
  DWORD error = ERROR_DISK_FULL;
  void (*pause)(void*) = nullptr;
  void* context = nullptr;
};

// Guards g_fault, since file calls may come from several threads. It is not recursive, so no file
// call of these global names may be made while holding it.
std::mutex g_faultMutex;
FaultPlan g_fault;

enum class FaultAction { kNone, kFail, kShorten };

// Counts a call of kind `call` under the plan and tells what it suffers.
FaultAction NextFault(unsigned call) {
  // Copies taken under the lock, so that the pause can run after it is released even if the plan
  // is replaced meanwhile.
  void (*pause)(void*) = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    if (g_fault.calls == 0 || !(g_fault.calls & call)) return FaultAction::kNone;
    ++g_fault.seen;
    // Equality makes a plan fire once: with nth 3, calls 1 and 2 pass, call 3 suffers, and call 4
    // passes with seen at 4.
    if (g_fault.seen != g_fault.nth) return FaultAction::kNone;
    // As a crash would: nothing after this point runs, nothing is cleaned up.
    if (g_fault.kill) raise(SIGKILL);
    g_fault.fired = true;
    if (g_fault.pause == nullptr) {
      return g_fault.shorten ? FaultAction::kShorten : FaultAction::kFail;
    }
    pause = g_fault.pause;
    context = g_fault.context;
  }
  // Outside the lock: the pause may make file calls of its own.
  pause(context);
  // A paused call is only delayed; it then goes on to the layer as usual.
  return FaultAction::kNone;
}

// Takes the lock itself, so it must be called after NextFault has returned, never with
// g_faultMutex held.
void SetPlannedError() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  SetLastError(g_fault.error);
}

// The layer refuses calls on no handle before doing anything, so they are
// not counted.
FaultAction NextFaultOn(HANDLE h, unsigned call) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return FaultAction::kNone;
  return NextFault(call);
}

// For calls that have no byte count to shorten: anything but kFail lets the call through.
bool InjectedFailure(HANDLE h, unsigned call) {
  if (NextFaultOn(h, call) != FaultAction::kFail) return false;
  SetPlannedError();
  return true;
}

// A failed transfer moves nothing.
BOOL FailedTransfer(LPDWORD moved) {
  if (moved != nullptr) *moved = 0;
  SetPlannedError();
  return FALSE;
}

// A shortened transfer moves half of its bytes: at least one byte fewer.
DWORD Transferred(FaultAction fault, DWORD bytes) {
  // 4096 bytes become 2048, and 1 byte becomes 0. The layer carries out the smaller request and
  // reports its own result, so the caller sees a short count rather than an error.
  return fault == FaultAction::kShorten ? bytes / 2 : bytes;
}

std::mutex g_driveMutex;
// Built on first use, so it is ready even for a call made during static initialisation. Callers
// hold g_driveMutex for as long as they use the map.
std::map<char16_t, lumo_posix::Drive>& Drives() {
  static std::map<char16_t, lumo_posix::Drive> drives;
  return drives;
}

char16_t UpperLetter(WCHAR c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

// The fault comes before the layer is reached, so a failed open neither creates nor truncates a
// file.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  // The layer refuses a missing name before doing anything: not counted.
  if (fileName != nullptr && fileName[0] != 0 &&
      NextFault(lumo_test::kFaultOpen) == FaultAction::kFail) {
    SetPlannedError();
    return INVALID_HANDLE_VALUE;
  }
  return lumo_posix::CreateFileW(fileName, desiredAccess, shareMode, security, creationDisposition,
                                 flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void* overlapped) {
  const FaultAction fault = NextFaultOn(file, lumo_test::kFaultRead);
  if (fault == FaultAction::kFail) return FailedTransfer(bytesRead);
  return lumo_posix::ReadFile(file, buffer, Transferred(fault, bytesToRead), bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               void* overlapped) {
  const FaultAction fault = NextFaultOn(file, lumo_test::kFaultWrite);
  if (fault == FaultAction::kFail) return FailedTransfer(bytesWritten);
  return lumo_posix::WriteFile(file, buffer, Transferred(fault, bytesToWrite), bytesWritten,
                               overlapped);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
  if (InjectedFailure(file, lumo_test::kFaultSeek)) return FALSE;
  return lumo_posix::SetFilePointerEx(file, distance, newPosition, moveMethod);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  // Shares its kind with GetFileSizeEx, so calls to either advance the same count. `*fileSizeHigh`
  // is left as it was.
  if (InjectedFailure(file, lumo_test::kFaultSize)) return INVALID_FILE_SIZE;
  return lumo_posix::GetFileSize(file, fileSizeHigh);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
  if (InjectedFailure(file, lumo_test::kFaultSize)) return FALSE;
  return lumo_posix::GetFileSizeEx(file, fileSize);
}

BOOL FlushFileBuffers(HANDLE file) {
  if (InjectedFailure(file, lumo_test::kFaultFlush)) return FALSE;
  return lumo_posix::FlushFileBuffers(file);
}

BOOL DeleteFileW(LPCWSTR fileName) {
  if (fileName != nullptr && fileName[0] != 0 &&
      NextFault(lumo_test::kFaultDelete) == FaultAction::kFail) {
    SetPlannedError();
    return FALSE;
  }
  return lumo_posix::DeleteFileW(fileName);
}

// NextFault stands last in the condition: a call with a missing or empty name goes uncounted to
// the layer and cannot use up the planned fault.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (existingFileName != nullptr && newFileName != nullptr && existingFileName[0] != 0 &&
      newFileName[0] != 0 && NextFault(lumo_test::kFaultRename) == FaultAction::kFail) {
    SetPlannedError();
    return FALSE;
  }
  return lumo_posix::MoveFileExW(existingFileName, newFileName, flags);
}

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     void* overlapped) {
  // Every control code counts alike, so marking a file sparse and punching a hole both advance the
  // count.
  if (InjectedFailure(device, lumo_test::kFaultControl)) return FALSE;
  return lumo_posix::DeviceIoControl(device, controlCode, inBuffer, inBufferSize, outBuffer,
                                     outBufferSize, bytesReturned, overlapped);
}

// Copies the entry under the lock, so the caller's Drive stays valid when the table changes. Keys
// are upper case; a lower-case `letter` finds nothing.
bool lumo_posix::LookUpDrive(char16_t letter, Drive* drive) {
  std::lock_guard<std::mutex> lock(g_driveMutex);
  auto it = Drives().find(letter);
  if (it == Drives().end()) return false;
  *drive = it->second;
  return true;
}

namespace lumo_test {

// A null `remoteName` means no network connection, while an empty one still sets hasRemote.
// Setting a letter again replaces its entry, and 'z' and 'Z' are the same drive.
void SetDrive(WCHAR letter, UINT type, const WCHAR* remoteName) {
  lumo_posix::Drive d;
  d.type = type;
  d.hasRemote = remoteName != nullptr;
  if (remoteName != nullptr) d.remote = remoteName;
  std::lock_guard<std::mutex> lock(g_driveMutex);
  Drives()[UpperLetter(letter)] = d;
}

void ClearDrives() {
  std::lock_guard<std::mutex> lock(g_driveMutex);
  Drives().clear();
}

// Counting starts afresh here: calls made before arming the plan do not count towards `nth`.
void FailNthCall(unsigned calls, int nth, DWORD error) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = FaultPlan{};
  g_fault.calls = calls;
  g_fault.nth = nth;
  g_fault.error = error;
}

// Only transfers can be shortened, so other kinds are masked out; if none remains, the plan is
// idle.
void ShortenNthTransfer(unsigned calls, int nth) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = FaultPlan{};
  g_fault.calls = calls & (kFaultRead | kFaultWrite);
  g_fault.nth = nth;
  g_fault.shorten = true;
}

// The signal ends the whole process at the planned call, before the layer carries it out.
void KillAtNthCall(unsigned calls, int nth) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = FaultPlan{};
  g_fault.calls = calls;
  g_fault.nth = nth;
  g_fault.kill = true;
}

// `pause` runs on the thread that makes the planned call, before the layer sees it, so `context`
// must live until then.
void PauseAtNthCall(unsigned calls, int nth, void (*pause)(void* context), void* context) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = FaultPlan{};
  g_fault.calls = calls;
  g_fault.nth = nth;
  g_fault.pause = pause;
  g_fault.context = context;
}

// Also resets the count and the fired mark, so read CountedCalls and FaultFired first.
void ClearFaults() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = FaultPlan{};
}

// Includes the planned call and matching ones after it, not just those up to the fault.
int CountedCalls() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  return g_fault.seen;
}

// Already true while a pause is running, since the mark is set before it starts.
bool FaultFired() {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  return g_fault.fired;
}

}  // namespace lumo_test
