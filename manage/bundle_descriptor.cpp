/*
 * Keeps one bundle's descriptor file open under a share policy and answers questions about it from
 * memory. Open locates the file, reads it whole into text_ and parses it into value_; the lookups
 * work on value_ and path_ alone, so they go on answering after Release has closed the handle.
 * Replace writes a new document to path_ and therefore needs an earlier Open. It leaves text_ and
 * value_ as they were read, so a caller who needs the new content opens again.
 */
#include "manage/bundle_descriptor.h"

#include <cstring>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_reader.h"
#include "disk/descriptor_file.h"

namespace lumo {

namespace {

std::string SystemReason(DWORD code) {
  if (code == ERROR_SHARING_VIOLATION) return "the disk is in use";
  if (code == ERROR_ACCESS_DENIED) return "the disk cannot be written (access denied)";
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return "no DiskDescriptor.xml beside it: only a bundle has snapshots";
  }
  return "DiskDescriptor.xml cannot be opened (system error " + std::to_string(code) + ")";
}

}  // namespace

bool BundleDescriptor::Open(const WCHAR* path, Access access, std::string* problem) {
  Release();
  // The indexes were built from the previous document's records; kept, they would give ImageOf
  // positions that belong to the old lists.
  imageIndexes_.clear();
  path_.reset(new WCHAR[kPathUnits]());
  if (path == nullptr || !DescriptorPathBeside(path, path_.get())) {
    *problem = "the path names no file inside a bundle";
    StoreError(ERR_OPEN_FAILED);
    return false;
  }
  const bool change = access == Access::kChange;
  file_ = OpenForShare(path_.get(),
                       change ? SharePolicy::kExclusiveWriter : SharePolicy::kReaderBesideWriter);
  if (file_ == INVALID_HANDLE_VALUE) {
    *problem = SystemReason(GetLastError());
    StoreLastSystemError();
    return false;
  }
  const DWORD size = GetFileSize(file_, nullptr);
  // A failed size query gives an empty text here, not a string of INVALID_FILE_SIZE bytes, and the
  // test below then reports it.
  text_.assign(size == INVALID_FILE_SIZE ? 0 : size, '\0');
  // An empty file skips the read and goes on to the parser with length 0.
  if (size == INVALID_FILE_SIZE ||
      (size != 0 && !ReadAt(file_, 0, &text_[0], static_cast<uint32_t>(text_.size())))) {
    *problem = "DiskDescriptor.xml cannot be read";
    // Stored before Release, because CloseHandle may change the system's last error.
    StoreLastSystemError();
    Release();
    return false;
  }
  if (!ParseDescriptor(text_.data(), text_.size(), &value_)) {
    *problem = "DiskDescriptor.xml is not a valid descriptor";
    StoreError(ERR_OPEN_FAILED);
    Release();
    return false;
  }
  return true;
}

std::string BundleDescriptor::ChainGuid(int32_t index) const {
  tag_ParallelsDiskSnapshots link;
  if (value_.snapshots.GetAt(index, &link) < 0) return std::string();
  return link.guid;
}

// Where a GUID occurs twice, the lower index wins.
int32_t BundleDescriptor::ChainIndex(const std::string& guid) const {
  for (int32_t i = 0; i < ChainLength(); ++i) {
    if (GuidEqual(ChainGuid(i).c_str(), guid.c_str())) return i;
  }
  return -1;
}

// GetAt's result is not passed on: ImageOf and NamesFile test `images` for null instead.
tag_ParallelsDiskStorageData BundleDescriptor::Storage(int32_t index) const {
  tag_ParallelsDiskStorageData storage;
  std::memset(&storage, 0, sizeof storage);
  value_.storages.GetAt(index, &storage);
  return storage;
}

bool BundleDescriptor::ImageOf(int32_t storage, const std::string& guid,
                               tag_ParallelsDiskImageInfo* info) const {
  const tag_ParallelsDiskStorageData record = Storage(storage);
  if (record.images == nullptr || storage < 0) return false;
  // Open empties the cache, so the first lookup after it sizes the cache to the new storage count.
  // This const method writes the cache, so calls from several threads need a lock.
  if (imageIndexes_.size() != static_cast<size_t>(StorageCount())) {
    imageIndexes_.resize(static_cast<size_t>(StorageCount()));
  }
  std::unique_ptr<ImageIndex>& index = imageIndexes_[static_cast<size_t>(storage)];
  if (index == nullptr) index = std::make_unique<ImageIndex>(*record.images);
  const std::vector<int32_t>& at = index->Positions(guid.c_str());
  return !at.empty() && record.images->GetAt(at.front(), info) >= 0;
}

// Names are compared byte for byte, so one that differs only in case does not match.
bool BundleDescriptor::NamesFile(const char* name) const {
  tag_ParallelsDiskImageInfo info;
  for (int32_t s = 0; s < StorageCount(); ++s) {
    const tag_ParallelsDiskStorageData record = Storage(s);
    for (int32_t i = 0; record.images != nullptr && i < record.images->GetCount(); ++i) {
      record.images->GetAt(i, &info);
      if (std::strcmp(info.fileName, name) == 0) return true;
    }
  }
  return false;
}

std::unique_ptr<WCHAR[]> BundleDescriptor::PathOf(const char* name) const {
  // UTF-8 takes at least one byte per wide unit, so a name from an image record fits.
  WCHAR wide[sizeof(tag_ParallelsDiskImageInfo::fileName)] = {};
  Utf8ToWide(wide, sizeof wide / sizeof wide[0], name);
  // A name with separators could reach any file outside the bundle.
  if (!IsPlainFileName(wide)) return nullptr;
  std::unique_ptr<WCHAR[]> full(new WCHAR[kPathUnits]());
  // path_ is the descriptor's own path; swapping its last part gives a neighbour in the same
  // directory.
  if (!WideCopy(full.get(), kPathUnits, path_.get()) ||
      !ReplaceFileName(full.get(), kPathUnits, wide)) {
    return nullptr;
  }
  return full;
}

Replaced BundleDescriptor::Replace(const std::string& text) {
  // The platform refuses to replace a file that is held open.
  Release();
  const Replaced replaced = ReplaceFileDurably(path_.get(), text);
  if (replaced != Replaced::kDurable) StoreLastSystemError();
  return replaced;
}

// Resetting the handle lets Open, Replace and the destructor each call this, whether or not a file
// is held.
void BundleDescriptor::Release() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

}  // namespace lumo
