// Test-only hooks into the non-Windows platform layer: a drive table for the
// drive-letter functions, and fault injection for file calls. Product code
// never includes this header; the hooks live in lumo_platform_faulty
// (platform_calls_faulty.cpp), which only test programs link. On Windows the
// real API has no such hooks, so tests that use them are built for other
// systems only.
#ifndef ZARNLUMO_PLATFORM_PLATFORM_TEST_HELPER_H_
#define ZARNLUMO_PLATFORM_PLATFORM_TEST_HELPER_H_

#ifndef _WIN32

#include "platform/platform.h"

namespace lumo_test {

// Makes GetDriveTypeW report `type` for the root "<letter>:\" (or "<letter>:/")
// and, when `remoteName` is not null, WNetGetConnectionW report it for
// "<letter>:". Letters not primed report DRIVE_NO_ROOT_DIR and no connection.
void SetDrive(WCHAR letter, UINT type, const WCHAR* remoteName);
void ClearDrives();

// Platform calls that fault injection counts and can fail.
enum FaultCall : unsigned {
  kFaultOpen = 1u,      // CreateFileW
  kFaultRead = 2u,      // ReadFile
  kFaultWrite = 4u,     // WriteFile
  kFaultSeek = 8u,      // SetFilePointerEx
  kFaultSize = 16u,     // GetFileSize, GetFileSizeEx
  kFaultFlush = 32u,    // FlushFileBuffers
  kFaultAll = 63u,      // the calls above; the ones below are asked for by name
  kFaultRename = 64u,   // MoveFileExW, failing before anything moves
  kFaultDelete = 128u,  // DeleteFileW
  // DeviceIoControl, also asked for by name.
  kFaultControl = 256u,
};

// From now on, counts the calls of the kinds in `calls`; the `nth` of them
// (1-based) fails with `error` and changes nothing on disk. A plan replaces
// the previous one.
void FailNthCall(unsigned calls, int nth, DWORD error = ERROR_DISK_FULL);

// From now on, counts the ReadFile/WriteFile calls of the kinds in `calls`;
// the `nth` of them moves only half of its bytes (at least one byte fewer)
// and still reports success.
void ShortenNthTransfer(unsigned calls, int nth);

// From now on, counts the calls of the kinds in `calls`; when the `nth` of
// them is made, the process kills itself with SIGKILL before the call runs.
void KillAtNthCall(unsigned calls, int nth);

// From now on, counts the calls of the kinds in `calls`; when the `nth` of
// them is made, runs `pause` before the call, which then goes on as usual:
// a window in which another process can be let try the disk.
void PauseAtNthCall(unsigned calls, int nth, void (*pause)(void* context), void* context);

// Ends any plan; calls are no longer counted or failed.
void ClearFaults();

// Calls counted under the current plan so far.
int CountedCalls();

// Whether the current plan's fault has been delivered.
bool FaultFired();

}  // namespace lumo_test

#endif  // !_WIN32

#endif  // ZARNLUMO_PLATFORM_PLATFORM_TEST_HELPER_H_
