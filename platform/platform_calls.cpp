// The shipped library's side of platform_calls.h: every file call goes
// straight to the layer, and this system has no drive letters.
#include "platform/platform_calls.h"

// The lumo_posix:: prefix is needed here and in each forwarder below: without it the name would
// find this global function again and recurse without end.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  return lumo_posix::CreateFileW(fileName, desiredAccess, shareMode, security, creationDisposition,
                                 flagsAndAttributes, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, void* overlapped) {
  return lumo_posix::ReadFile(file, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               void* overlapped) {
  return lumo_posix::WriteFile(file, buffer, bytesToWrite, bytesWritten, overlapped);
}

// Only the calls declared in platform_calls.h are forwarded here. Others that platform.h declares,
// such as CloseHandle and GetFileAttributesW, have no fault point and so no forwarder.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
  return lumo_posix::SetFilePointerEx(file, distance, newPosition, moveMethod);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  return lumo_posix::GetFileSize(file, fileSizeHigh);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) {
  return lumo_posix::GetFileSizeEx(file, fileSize);
}

BOOL FlushFileBuffers(HANDLE file) { return lumo_posix::FlushFileBuffers(file); }

// Nothing runs between the layer's return and the caller, so GetLastError still gives the code the
// layer set.
BOOL DeleteFileW(LPCWSTR fileName) { return lumo_posix::DeleteFileW(fileName); }

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  return lumo_posix::MoveFileExW(existingFileName, newFileName, flags);
}

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     void* overlapped) {
  return lumo_posix::DeviceIoControl(device, controlCode, inBuffer, inBufferSize, outBuffer,
                                     outBufferSize, bytesReturned, overlapped);
}

// Every letter is answered as missing and the Drive is left untouched, so a caller must not read
// it after false. The faulty library defines this same function over a table, one reason a program
// links just one of the two.
bool lumo_posix::LookUpDrive(char16_t, Drive*) { return false; }
