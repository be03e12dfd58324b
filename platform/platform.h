// The Win32 file API subset the core is written against.
//
// On Windows this is <windows.h> itself. Elsewhere it declares our own
// implementation of the same names with the same semantics, so that the core
// compiles unchanged and never needs a platform #ifdef:
//  - share modes are enforced between all handles on a file, in any process,
//    and refused with ERROR_SHARING_VIOLATION; a handle's claim ends when it
//    is closed or its process dies. qemu's image locks and ours exclude each
//    other. A file system without open-file-description locks is used
//    unguarded. No handle shares deletion: DeleteFileW is refused while any
//    handle is open on the file;
//  - only regular files open: FIFOs, sockets and devices are refused with
//    ERROR_BAD_FILE_TYPE, without waiting; a folder opens only with
//    FILE_FLAG_BACKUP_SEMANTICS, to be flushed or named;
//  - FlushFileBuffers makes a file's data durable (fdatasync), or a folder's
//    entries (fsync);
//  - GetFinalPathNameByHandleW names the open file where it is, every link
//    resolved, without the "\\?\" prefix Windows gives;
//  - GetLastError returns Windows error codes mapped from errno;
//  - a file whose mode grants write permission to nobody behaves like a file
//    with the read-only attribute: opening it for writing is refused with
//    ERROR_ACCESS_DENIED even for root;
//  - every handle keeps its own position; each ReadFile/WriteFile is one
//    pread/pwrite at it, or at the offset an OVERLAPPED gives (the position
//    then stays where it was, and threads may transfer through one handle
//    at once);
//  - as the system's lazy writer does, what a handle has written is started
//    on its way to the disk (sync_file_range, not waited for) every 16 MiB,
//    so that a flush finds little left to write;
//  - FindFirstFileW matches one '*' in the last path component, with the
//    case sensitivity of the file system;
//  - drive letters do not exist: GetDriveTypeW and WNetGetConnectionW find
//    no drive, except in test programs, which fill a table
//    (platform_test_helper.h).
#ifndef ZARNLUMO_PLATFORM_PLATFORM_H_
#define ZARNLUMO_PLATFORM_PLATFORM_H_

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <winnetwk.h>

#define LUMO_TEXT(s) L##s
constexpr WCHAR kPathSeparator = L'\\';

#else  // !_WIN32

#include <cstdint>

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef void* HANDLE;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;

#define WINAPI
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

#define LUMO_TEXT(s) u##s
constexpr WCHAR kPathSeparator = u'/';

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    int32_t HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

// Given to ReadFile/WriteFile, places the transfer at Offset/OffsetHigh
// instead of the handle's position (which it leaves alone), so that threads
// may share a handle.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFF))
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFF))

// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

// Share modes.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// GetFinalPathNameByHandleW flags.
#define FILE_NAME_NORMALIZED 0x0u
#define VOLUME_NAME_DOS 0x0u

// Move methods.
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Drive types.
#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define CP_UTF8 65001u

// Error codes, as Windows numbers them.
#define NO_ERROR 0u
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_BAD_FILE_TYPE 222u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_IO_DEVICE 1117u
#define ERROR_BAD_DEVICE 1200u
#define ERROR_NOT_CONNECTED 2250u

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
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL DeleteFileW(LPCWSTR fileName);
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);
long CompareFileTime(const FILETIME* first, const FILETIME* second);
BOOL CloseHandle(HANDLE object);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR filePath, DWORD units, DWORD flags);
DWORD GetLastError();
void SetLastError(DWORD errorCode);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                        LPWSTR wide, int wideCount);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multiByte,
                        int multiByteCount, LPCSTR defaultChar, BOOL* usedDefaultChar);
// Makes `fileName` absolute: a path not starting at the root is joined to
// the current directory; "." components and repeated separators go. ".."
// stays, since here it is resolved after symbolic links. Returns the length
// written without the terminator, the units needed with it when `buffer`
// is too small, or 0 on failure. `filePart`, when not null, receives the
// last component, or null when the path ends in a separator.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
UINT GetDriveTypeW(LPCWSTR rootPathName);
DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, LPDWORD length);

// ---------------------------------------------------------------------------
// Replacement and size: repairing an image, snapshots, compaction.
//  - MoveFileExW is rename(2). An existing target is replaced only with
//    MOVEFILE_REPLACE_EXISTING (else ERROR_ALREADY_EXISTS); a target that is
//    a folder, read-only or held open by any handle is refused with
//    ERROR_ACCESS_DENIED, a source held so with ERROR_SHARING_VIOLATION (no
//    handle shares deletion).
//    MOVEFILE_WRITE_THROUGH returns only once the folders are flushed too;
//  - SetEndOfFile makes the handle's position the file's end (write access).

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#define ERROR_ALREADY_EXISTS 183u

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL SetEndOfFile(HANDLE file);

// ---------------------------------------------------------------------------
// Room for growth: FileAllocationInfo only; and FileStandardInfo to ask how
// much space the file holds (st_blocks) beside its size. An allocation size past the
// file's end reserves space up to it without changing the file's size
// (fallocate with FALLOC_FL_KEEP_SIZE; refused with ERROR_INVALID_FUNCTION on
// a file system in memory, where it would only zero pages); one at or below
// the end cuts the file there, which also gives back what was reserved past
// it.
enum FILE_INFO_BY_HANDLE_CLASS { FileStandardInfo = 1, FileAllocationInfo = 5 };
struct FILE_ALLOCATION_INFO {
  LARGE_INTEGER AllocationSize;
};
typedef unsigned char BOOLEAN;
struct FILE_STANDARD_INFO {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  DWORD NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                  DWORD bufferSize);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD bufferSize);

// ---------------------------------------------------------------------------
// Sparse files: DeviceIoControl with three codes only.
//  - FSCTL_SET_SPARSE marks the file sparse (no input needed); every file
//    here can hold holes, so it only checks the handle's write access;
//  - FSCTL_SET_ZERO_DATA (a FILE_ZERO_DATA_INFORMATION in) makes
//    [FileOffset, BeyondFinalZero) read as zeros, giving its space back
//    (fallocate with FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE); where the
//    file system cannot punch, zeros are written instead. The file's size
//    never changes;
//  - FSCTL_QUERY_ALLOCATED_RANGES (a FILE_ALLOCATED_RANGE_BUFFER in) lists
//    the ranges within it that hold data (lseek SEEK_DATA / SEEK_HOLE), as
//    many as fit the output; ERROR_MORE_DATA when more remain.
#define FSCTL_SET_SPARSE 0x000900C4u
#define FSCTL_SET_ZERO_DATA 0x000980C8u
#define FSCTL_QUERY_ALLOCATED_RANGES 0x000940CFu
struct FILE_ZERO_DATA_INFORMATION {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER BeyondFinalZero;
};
struct FILE_ALLOCATED_RANGE_BUFFER {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER Length;
};
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     void* overlapped);

#endif  // _WIN32

#endif  // ZARNLUMO_PLATFORM_PLATFORM_H_
