#include "create/old_disk_claim.h"

#include <functional>
#include <memory>
#include <string>

#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/disk_descriptor.h"
#include "disk/descriptor_file.h"

namespace lumo {

namespace {

// Every image file name the descriptor read through `file` names, as plain
// names inside the bundle; none when it does not parse.
void ForEachNamedImage(HANDLE file, const WCHAR* descriptorPath,
                       const std::function<bool(const WCHAR*)>& visit, bool* ok) {
  DiskDescriptor value;
  if (!ReadDescriptorFile(file, &value)) return;
  std::unique_ptr<WCHAR[]> path(new WCHAR[kPathUnits]());
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo image;
  for (int32_t s = 0; s < value.storages.GetCount() && *ok; ++s) {
    value.storages.GetAt(s, &storage);
    if (storage.images == nullptr) continue;
    for (int32_t i = 0; i < storage.images->GetCount() && *ok; ++i) {
      storage.images->GetAt(i, &image);
      WCHAR name[sizeof image.fileName] = {};
      Utf8ToWide(name, sizeof image.fileName, image.fileName);
      if (!IsImageFileName(name) || !WideCopy(path.get(), kPathUnits, descriptorPath) ||
          !ReplaceFileName(path.get(), kPathUnits, name)) {
        continue;
      }
      *ok = visit(path.get());
    }
  }
}

}  // namespace

bool OldDiskClaim::ClaimIfPresent(const WCHAR* path, DWORD access, HANDLE* claimed) {
  *claimed = INVALID_HANDLE_VALUE;
  // A file named twice (as a new piece and by the descriptor) is held once:
  // a second exclusive open would be refused by the first.
  for (const std::basic_string<WCHAR>& name : names_) {
    if (WideEqualNoCase(name.c_str(), path)) return true;
  }
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return true;
  HANDLE file =
      CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Gone since the look: nothing to hold.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  held_.push_back(file);
  names_.emplace_back(path);
  *claimed = file;
  return true;
}

bool OldDiskClaim::Claim(const WCHAR* innerPath, uint32_t pieces) {
  Release();
  // What creation replaces or removes must also be writable: found out now,
  // before anything changes, rather than half way through.
  constexpr DWORD kReplaced = GENERIC_READ | GENERIC_WRITE;
  std::unique_ptr<WCHAR[]> descriptor(new WCHAR[kPathUnits]());
  std::unique_ptr<WCHAR[]> path(new WCHAR[kPathUnits]());
  HANDLE held = INVALID_HANDLE_VALUE;
  bool ok = DescriptorPathBeside(innerPath, descriptor.get()) &&
            ClaimIfPresent(descriptor.get(), kReplaced, &held);
  const HANDLE descriptorFile = held;
  hadDescriptor_ = ok && descriptorFile != INVALID_HANDLE_VALUE;
  ok = ok && ClaimIfPresent(innerPath, kReplaced, &held);
  hadInnerFile_ = ok && held != INVALID_HANDLE_VALUE;

  WCHAR guid[kGuidBufferUnits] = {};
  Utf8ToWide(guid, kGuidBufferUnits, kBaseSnapshotGuid);
  for (uint32_t i = 0; ok && i < pieces; ++i) {
    if (!FormatPieceName(path.get(), kPathUnits, innerPath, i, guid)) break;
    ok = ClaimIfPresent(path.get(), kReplaced, &held);
  }
  // The old disk's other images stay as they are; only nobody may use them.
  if (ok && hadDescriptor_) {
    ForEachNamedImage(
        descriptorFile, descriptor.get(),
        [&](const WCHAR* image) {
          HANDLE unused;
          return ClaimIfPresent(image, GENERIC_READ, &unused);
        },
        &ok);
  }
  if (ok) return true;
  const DWORD code = GetLastError();
  Release();
  SetLastError(code);
  return false;
}

void OldDiskClaim::Release() {
  for (HANDLE file : held_) CloseHandle(file);
  held_.clear();
  names_.clear();
}

}  // namespace lumo
