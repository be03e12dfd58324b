// The files of a disk that creation is about to replace, held exclusively
// from before the first byte changes, so that a disk another program has
// open is refused whole instead of overwritten under it.
#ifndef ZARNLUMO_CREATE_OLD_DISK_CLAIM_H_
#define ZARNLUMO_CREATE_OLD_DISK_CLAIM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

class OldDiskClaim {
 public:
  OldDiskClaim() = default;
  OldDiskClaim(const OldDiskClaim&) = delete;
  OldDiskClaim& operator=(const OldDiskClaim&) = delete;
  ~OldDiskClaim() { Release(); }

  // Claims, of the disk whose inner file is `innerPath`, those that exist:
  // the descriptor beside it, the inner file, every image the descriptor
  // names, and the first `pieces` base-snapshot piece names a new disk
  // would use. Each is opened shared with nobody, and those that creation
  // replaces (all but the descriptor's other images) for writing too. False
  // with the system's code as the last error (32 for a file another opener
  // holds) when one cannot be claimed; nothing is then held.
  bool Claim(const WCHAR* innerPath, uint32_t pieces);

  // Lets go of every file: they are replaced by name, which no holder of
  // theirs, this one included, may keep open.
  void Release();

  bool HadDescriptor() const { return hadDescriptor_; }
  bool HadInnerFile() const { return hadInnerFile_; }

 private:
  // Claims the file at `path` with `access` when it exists; false when it
  // exists and cannot be claimed. `*claimed` is the new handle, if any.
  bool ClaimIfPresent(const WCHAR* path, DWORD access, HANDLE* claimed);

  std::vector<HANDLE> held_;
  std::vector<std::basic_string<WCHAR>> names_;  // of the held files
  bool hadDescriptor_ = false;
  bool hadInnerFile_ = false;
};

}  // namespace lumo

#endif  // ZARNLUMO_CREATE_OLD_DISK_CLAIM_H_
