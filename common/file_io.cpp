/*
 * Turns named share policies into CreateFileW arguments and builds the other file calls on that:
 * opening with a read-only fallback, folder lookups and flushes, transfers at an offset, and
 * holes. Opens here go through OpenForShare, so access and sharing are decided in one table,
 * FormOf. The open and transfer calls report failure by their return value and leave the code in
 * GetLastError, which a caller must read before its next system call. The one piece of state is a
 * per-thread count that loosens the sharing of opens for reading.
 */
#include "common/file_io.h"

#include <algorithm>
#include <memory>

#include "common/path.h"
#include "common/wide_string.h"

namespace lumo {

namespace {

// A system that does not flush folders answers with one of these.
bool FolderFlushRefused(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_INVALID_PARAMETER;
}

// The folder that holds `path`, in `folder` (kPathUnits units).
void FolderOf(const WCHAR* path, WCHAR* folder) {
  const ptrdiff_t directory = DirectoryLength(path);
  if (directory < 0) {
    WideCopy(folder, kPathUnits, LUMO_TEXT("."));
    return;
  }
  WideCopy(folder, kPathUnits, path);
  folder[static_cast<size_t>(directory)] = 0;
}

// The final name of `handle` in `name` (kPathUnits units), without a
// trailing separator; false when the system cannot give it.
bool FinalName(HANDLE handle, WCHAR* name) {
  const DWORD units =
      GetFinalPathNameByHandleW(handle, name, kPathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // On success the call returns the length without the terminator; when the buffer is too small it
  // returns the size needed, terminator included. A result of kPathUnits or more therefore means
  // that no usable name was written.
  if (units == 0 || units >= kPathUnits) return false;
  size_t length = units;
  while (length > 0 && name[length - 1] == kPathSeparator) name[--length] = 0;
  return true;
}

struct ShareForm {
  DWORD access;
  DWORD share;
  DWORD flags;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system checks sharing both ways. A kSharedReader is refused beside a kExclusiveWriter
// although the writer shares reading, because the reader's own form does not share the write
// access already held; kReaderBesideWriter differs only in adding that. The folder forms need
// FILE_FLAG_BACKUP_SEMANTICS, without which CreateFileW opens no folder.
ShareForm FormOf(SharePolicy policy) {
  switch (policy) {
    case SharePolicy::kExclusiveWriter:
      return {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL};
    case SharePolicy::kSharedReader:
      return {GENERIC_READ, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL};
    case SharePolicy::kReaderBesideWriter:
      return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL};
    case SharePolicy::kExclusive:
      return {GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL};
    case SharePolicy::kFolderLookup:
      return {0, kShareAll, FILE_FLAG_BACKUP_SEMANTICS};
    case SharePolicy::kFolderFlush:
      return {GENERIC_READ | GENERIC_WRITE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS};
  }
  return {0, 0, 0};
}

DWORD DispositionOf(Creation creation) {
  switch (creation) {
    case Creation::kCreateNew:
      return CREATE_NEW;
    case Creation::kCreateAlways:
      return CREATE_ALWAYS;
    case Creation::kOpenExisting:
      break;
  }
  return OPEN_EXISTING;
}

}  // namespace

HANDLE OpenForShare(const WCHAR* path, SharePolicy policy, Creation creation) {
  const ShareForm form = FormOf(policy);
  return CreateFileW(path, form.access, form.share, nullptr, DispositionOf(creation), form.flags,
                     nullptr);
}

bool SetFileLength(HANDLE file, uint64_t bytes) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(bytes);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

bool LiesInFolderOf(HANDLE file, const WCHAR* path) {
  std::unique_ptr<WCHAR[]> folder(new WCHAR[kPathUnits]());
  FolderOf(path, folder.get());
  ScopedHandle handle(OpenForShare(folder.get(), SharePolicy::kFolderLookup));
  std::unique_ptr<WCHAR[]> folderName(new WCHAR[kPathUnits]());
  std::unique_ptr<WCHAR[]> fileName(new WCHAR[kPathUnits]());
  if (!handle.valid() || !FinalName(handle.get(), folderName.get()) ||
      !FinalName(file, fileName.get())) {
    return true;
  }
  const ptrdiff_t directory = DirectoryLength(fileName.get());
  // Guards the index below: directory - 1 is the place of the last separator, so with 0 or less
  // there is nothing to cut and the file is taken as lying in the folder.
  if (directory <= 0) return true;
  fileName[static_cast<size_t>(directory - 1)] = 0;
  // Both without their last separator; the root is then an empty name.
  return WideEqual(fileName.get(), folderName.get());
}

bool FlushFolderOf(const WCHAR* path) {
  std::unique_ptr<WCHAR[]> folder(new WCHAR[kPathUnits]());
  FolderOf(path, folder.get());
  ScopedHandle handle(OpenForShare(folder.get(), SharePolicy::kFolderFlush));
  if (!handle.valid()) return FolderFlushRefused(GetLastError());
  return FlushFileBuffers(handle.get()) != FALSE || FolderFlushRefused(GetLastError());
}

HANDLE OpenExistingFile(const WCHAR* path, int64_t* readOnly, DWORD* writeRefusal) {
  if (writeRefusal != nullptr) *writeRefusal = 0;
  HANDLE file = OpenForShare(path, SharePolicy::kExclusiveWriter);
  if (file != INVALID_HANDLE_VALUE) return file;
  // Saved before the second open, which may replace the last error. It stays set when the read
  // open then succeeds, so the caller can learn why it got read access only.
  if (writeRefusal != nullptr) *writeRefusal = GetLastError();
  file = OpenExistingFileForReading(path);
  if (file != INVALID_HANDLE_VALUE) *readOnly = 1;
  return file;
}

namespace {

// A count rather than a flag, so that the objects nest: when an inner one ends the count goes from
// 2 to 1, and reads stay shared with writers until the outer one ends too.
thread_local int readingBesideWriters = 0;

}  // namespace

ReadingBesideWriters::ReadingBesideWriters() { ++readingBesideWriters; }

ReadingBesideWriters::~ReadingBesideWriters() { --readingBesideWriters; }

HANDLE OpenExistingFileForReading(const WCHAR* path) {
  return OpenForShare(path, readingBesideWriters > 0 ? SharePolicy::kReaderBesideWriter
                                                     : SharePolicy::kSharedReader);
}

namespace {

// A transfer placed by offset, not by the handle's position: threads that
// share the handle do not move each other's transfers.
OVERLAPPED At(uint64_t offset) {
  // The 64-bit offset is split into two halves: 0x180000000 becomes Offset 0x80000000 and
  // OffsetHigh 1. The event stays null.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

bool ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t bytes) {
  DWORD got = 0;
  OVERLAPPED at = At(offset);
  if (!ReadFile(file, buffer, bytes, &got, &at)) return false;
  // A read that crosses the end of the file succeeds with fewer bytes: 4096 asked 512 bytes before
  // the end gives got = 512. That counts as a failure here, though the buffer already holds those
  // 512 bytes.
  if (got == bytes) return true;
  SetLastError(ERROR_HANDLE_EOF);
  return false;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* buffer, uint32_t bytes) {
  DWORD put = 0;
  OVERLAPPED at = At(offset);
  if (!WriteFile(file, buffer, bytes, &put, &at)) return false;
  if (put == bytes) return true;
  SetLastError(ERROR_DISK_FULL);
  return false;
}

bool PunchHole(HANDLE file, uint64_t offset, uint64_t bytes) {
  DWORD returned = 0;
  // Without the sparse mark, Windows writes the zeros instead of freeing.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  FILE_ZERO_DATA_INFORMATION range;
  range.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  // The end is exclusive: offset 1 MiB with 1 MiB of bytes gives 2 MiB, the first byte left
  // untouched.
  range.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + bytes);
  return DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &returned,
                         nullptr) != FALSE;
}

bool HoldsData(HANDLE file, uint64_t offset, uint64_t bytes) {
  FILE_ALLOCATED_RANGE_BUFFER asked;
  asked.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
  asked.Length.QuadPart = static_cast<LONGLONG>(bytes);
  FILE_ALLOCATED_RANGE_BUFFER found;
  DWORD returned = 0;
  // One range found, or more than fit, is data; a refusal is not knowing.
  if (!DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, &found,
                       sizeof found, &returned, nullptr)) {
    return true;
  }
  // The count is in bytes of output, so 0 means that no allocated range was found and the whole
  // stretch is a hole.
  return returned != 0;
}

std::vector<std::pair<uint64_t, uint64_t>> DataRanges(HANDLE file, uint64_t offset,
                                                      uint64_t bytes) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t end = offset + bytes;
  FILE_ALLOCATED_RANGE_BUFFER found[64];
  // Each round asks for what lies between at and end and takes up to 64 ranges. With 100 ranges
  // the first round takes 64 and fails with ERROR_MORE_DATA; the second starts at the end of the
  // 64th and takes the other 36. An empty request gives an empty list.
  for (uint64_t at = offset; at < end;) {
    FILE_ALLOCATED_RANGE_BUFFER asked;
    asked.FileOffset.QuadPart = static_cast<LONGLONG>(at);
    asked.Length.QuadPart = static_cast<LONGLONG>(end - at);
    DWORD returned = 0;
    const bool whole = DeviceIoControl(file, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked,
                                       found, sizeof found, &returned, nullptr) != 0;
    const DWORD count = returned / sizeof found[0];
    // More remain: the ones that fit are taken, and the query goes on
    // after them.
    if (!whole && (GetLastError() != ERROR_MORE_DATA || count == 0)) {
      ranges.emplace_back(at, end);
      break;
    }
    for (DWORD i = 0; i < count; ++i) {
      // The system may report ranges wider than the question, so both ends are cut to it: a range
      // from 0 to 1 MiB, asked from 512, becomes 512 to 1 MiB. One that falls wholly outside ends
      // up with first >= last and is dropped.
      const uint64_t first = std::max(at, static_cast<uint64_t>(found[i].FileOffset.QuadPart));
      const uint64_t last = std::min(end, static_cast<uint64_t>(found[i].FileOffset.QuadPart) +
                                              static_cast<uint64_t>(found[i].Length.QuadPart));
      if (first < last) ranges.emplace_back(first, last);
    }
    if (whole) break;
    // The next round starts at the end of the last range, so that end must lie beyond at;
    // otherwise the same query would repeat forever.
    if (ranges.empty() || ranges.back().second <= at) {
      ranges.emplace_back(at, end);  // no step forward: the rest is read
      break;
    }
    at = ranges.back().second;
  }
  return ranges;
}

}  // namespace lumo
