// A bundle's DiskDescriptor.xml held open while its snapshots or images
// change: the document's text, what it says, and the bundle's files by name.
#ifndef ZARNLUMO_MANAGE_BUNDLE_DESCRIPTOR_H_
#define ZARNLUMO_MANAGE_BUNDLE_DESCRIPTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/durable_file.h"
#include "common/record_index.h"
#include "common/records.h"
#include "descriptor/disk_descriptor.h"
#include "platform/platform.h"

namespace lumo {

class BundleDescriptor {
 public:
  enum class Access {
    kRead,    // others may go on reading and writing the disk
    kChange,  // read and write, others may only read: a disk open anywhere
              // else, or another change, is kept out until the hold ends
  };

  BundleDescriptor() = default;
  BundleDescriptor(const BundleDescriptor&) = delete;
  BundleDescriptor& operator=(const BundleDescriptor&) = delete;
  ~BundleDescriptor() { Release(); }

  // Opens and reads the descriptor beside `path`, a file of the bundle.
  // False with a one-line reason in `*problem` and a code in the error cell:
  // the system's (ERROR_SHARING_VIOLATION for a disk in use elsewhere) when
  // it cannot be opened so, ERR_OPEN_FAILED when it is not a valid descriptor.
  bool Open(const WCHAR* path, Access access, std::string* problem);

  const DiskDescriptor& value() const { return value_; }
  const std::string& text() const { return text_; }
  const WCHAR* path() const { return path_.get(); }
  uint32_t SectorSize() const { return value_.logicalSectorSize; }

  // The snapshot chain, base first.
  int32_t ChainLength() const { return value_.snapshots.GetCount(); }
  std::string ChainGuid(int32_t index) const;
  // Index of `guid` on the chain (case does not matter), or -1.
  int32_t ChainIndex(const std::string& guid) const;

  int32_t StorageCount() const { return value_.storages.GetCount(); }
  tag_ParallelsDiskStorageData Storage(int32_t index) const;
  // The first image record of `guid` in storage `index`; false when it has none.
  bool ImageOf(int32_t storage, const std::string& guid, tag_ParallelsDiskImageInfo* info) const;
  // Whether any image record of any storage names the file `name`.
  bool NamesFile(const char* name) const;
  // The full path of the bundle's file `name` (UTF-8); null when it is not a
  // plain file name or the path would not fit.
  std::unique_ptr<WCHAR[]> PathOf(const char* name) const;

  // Ends the hold, then writes `text` as the new descriptor
  // (ReplaceFileDurably), with the system's code in the error cell unless
  // kDurable. Claims the caller holds on the bundle's images go on keeping
  // writers out until the document is in place.
  Replaced Replace(const std::string& text);
  // Ends the hold.
  void Release();

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<WCHAR[]> path_;
  std::string text_;
  DiskDescriptor value_;
  // Each storage's image records by GUID, made when first asked: callers
  // look images up inside loops over the chain and the storages.
  mutable std::vector<std::unique_ptr<ImageIndex>> imageIndexes_;
};

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_BUNDLE_DESCRIPTOR_H_
