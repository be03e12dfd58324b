// The seam between the names the core calls and the non-Windows layer, for
// the calls that tests fault or answer themselves.
//
// The layer implements the file calls below in namespace lumo_posix; the
// global names of platform.h reach them through one of two libraries:
//  - lumo_platform_calls (platform_calls.cpp), linked into the shipped
//    library: straight through, and no drive letters;
//  - lumo_platform_faulty (platform_calls_faulty.cpp), linked by test
//    programs only: fails or shortens the planned call first, and answers
//    drive letters from a table (platform_test_helper.h).
// A program links exactly one of them; the shipped library so holds no test
// hooks.
#ifndef ZARNLUMO_PLATFORM_PLATFORM_CALLS_H_
#define ZARNLUMO_PLATFORM_PLATFORM_CALLS_H_

#ifndef _WIN32

#include <string>

#include "platform/platform.h"

namespace lumo_posix {

// The layer's implementations, with the semantics platform.h gives the
// global names.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               void* overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileW(LPCWSTR fileName);
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     void* overlapped);

struct Drive {
  UINT type = DRIVE_NO_ROOT_DIR;
  bool hasRemote = false;  // whether `remote` names a network connection
  std::u16string remote;
};

// Fills *drive and returns true when drive `letter` (upper case) exists.
// Implemented by the two libraries above, not by the layer; GetDriveTypeW
// and WNetGetConnectionW check their arguments and then ask this.
bool LookUpDrive(char16_t letter, Drive* drive);

}  // namespace lumo_posix

#endif  // !_WIN32

#endif  // ZARNLUMO_PLATFORM_PLATFORM_CALLS_H_
