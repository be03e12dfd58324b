// Creating a new disk at a disk object's path: the inner file, one image
// file per piece, and the descriptor. The disk object carries the creation's
// parameters (size, preallocation, split, UID) and its storage list; this
// object does the writing. Files are built under temporary names beside
// their own and moved into place once all are complete, so a creation that
// stops or is killed leaves no half-made disk under the disk's names.
#ifndef ZARNLUMO_CREATE_DISK_CREATION_H_
#define ZARNLUMO_CREATE_DISK_CREATION_H_

#include <cstdint>

#include "ZarnLumo.h"
#include "disk/lumo_file.h"

class CDiskCreation {
 public:
  // Before a staged file's own name: no name that opens a disk begins so,
  // and a staged piece matches no search for a series' first pieces.
  static constexpr WCHAR kStagedPrefix[] = LUMO_TEXT("~");

  // `disk` outlives this object.
  explicit CDiskCreation(CLumoFile& disk) : m_disk(disk) {}
  CDiskCreation(const CDiskCreation&) = delete;
  CDiskCreation& operator=(const CDiskCreation&) = delete;

  // 1 when the inner file, every image file and the descriptor were written.
  // A disk already at the path is claimed whole first: one that another
  // program holds is refused with ERROR_SHARING_VIOLATION, unchanged.
  int32_t CreateDisk(ProgressCallback progress);
  // Writes piece `index` of `sectors` under its staged name and records it,
  // under its own name, in the storage list.
  int32_t CreateImageFile(uint32_t index, uint64_t sectors, ProgressCallback progress);
  // Writes DiskDescriptor.xml beside the disk's path for a new disk of the
  // storage list (records as creation fills them), replacing any earlier
  // one durably.
  int32_t WriteDescriptor();

  // Where creation builds a file before it moves it into place: `path` with
  // kStagedPrefix before its file name, and so piece `index` of the disk
  // whose inner file is `innerPath`, into `out` (kPathUnits units). False
  // when the name does not fit or `path` has no folder.
  static bool StagedName(const WCHAR* path, WCHAR* out);
  static bool StagedPieceName(const WCHAR* innerPath, uint32_t index, WCHAR* out);

 private:
  CLumoFile& m_disk;
};

#endif  // ZARNLUMO_CREATE_DISK_CREATION_H_
