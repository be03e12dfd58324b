#include <memory>
#include <string>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "create/disk_creation.h"
#include "create/new_disk_layout.h"
#include "create/old_disk_claim.h"
#include "disk/descriptor_file.h"

namespace {

// Removes the pieces creation built under staged names and did not move
// into place; a name already moved is gone and its delete does nothing.
void RemoveStaged(const CLumoFile& disk, uint32_t pieces) {
  std::unique_ptr<WCHAR[]> name(new WCHAR[lumo::kPathUnits]());
  for (uint32_t i = 0; i < pieces; ++i) {
    if (CDiskCreation::StagedPieceName(disk.m_path, i, name.get())) DeleteFileW(name.get());
  }
}

// Puts the finished pieces in place of their names, the old disk's
// descriptor and inner file first out of the way, so that no moment of a
// crash shows old and new images together under a name that opens.
bool MovePiecesIntoPlace(const CLumoFile& disk, uint32_t pieces, const lumo::OldDiskClaim& old) {
  std::unique_ptr<WCHAR[]> from(new WCHAR[lumo::kPathUnits]());
  std::unique_ptr<WCHAR[]> to(new WCHAR[lumo::kPathUnits]());
  if (old.HadDescriptor()) {
    if (!lumo::DescriptorPathBeside(disk.m_path, to.get()) || !DeleteFileW(to.get())) return false;
  }
  if (old.HadInnerFile() && !DeleteFileW(disk.m_path)) return false;
  if ((old.HadDescriptor() || old.HadInnerFile()) && !lumo::FlushFolderOf(disk.m_path)) {
    return false;
  }
  WCHAR guid[lumo::kGuidBufferUnits] = {};
  lumo::Utf8ToWide(guid, lumo::kGuidBufferUnits, lumo::kBaseSnapshotGuid);
  for (uint32_t i = 0; i < pieces; ++i) {
    if (!CDiskCreation::StagedPieceName(disk.m_path, i, from.get()) ||
        !lumo::FormatPieceName(to.get(), lumo::kPathUnits, disk.m_path, i, guid) ||
        !MoveFileExW(from.get(), to.get(), MOVEFILE_REPLACE_EXISTING)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CDiskCreation::StagedName(const WCHAR* path, WCHAR* out) {
  const ptrdiff_t directory = lumo::DirectoryLength(path);
  if (directory < 0 || !lumo::WideCopy(out, lumo::kPathUnits, path)) return false;
  out[directory] = 0;
  return lumo::WideAppend(out, lumo::kPathUnits, kStagedPrefix) &&
         lumo::WideAppend(out, lumo::kPathUnits, path + directory);
}

bool CDiskCreation::StagedPieceName(const WCHAR* innerPath, uint32_t index, WCHAR* out) {
  WCHAR guid[lumo::kGuidBufferUnits] = {};
  lumo::Utf8ToWide(guid, lumo::kGuidBufferUnits, lumo::kBaseSnapshotGuid);
  std::unique_ptr<WCHAR[]> piece(new WCHAR[lumo::kPathUnits]());
  return lumo::FormatPieceName(piece.get(), lumo::kPathUnits, innerPath, index, guid) &&
         StagedName(piece.get(), out);
}

int32_t CDiskCreation::CreateDisk(ProgressCallback progress) {
  m_disk.Close();
  // What would only fail after the images were written is refused before
  // anything exists on disk: a size the format cannot address, and an inner
  // file whose name gives the descriptor no Name.
  uint64_t sectors = 0;
  uint32_t pieces = 0;
  const bool split = m_disk.m_split != 0;
  if (!lumo::RoundDiskSize(m_disk.m_totalSectors, &sectors) ||
      sectors > lumo::MaxNewDiskSectors(m_disk.m_preallocate != 0, split) ||
      !lumo::CountPieces(sectors, split, &pieces)) {
    lumo::StoreError(ERROR_FILE_TOO_LARGE);
    return 0;
  }
  std::string name;
  std::unique_ptr<WCHAR[]> staged(new WCHAR[lumo::kPathUnits]());
  if (!lumo::DiskNameOf(m_disk.m_path, &name) || !StagedName(m_disk.m_path, staged.get())) {
    lumo::StoreError(ERROR_INVALID_NAME);
    return 0;
  }

  // A disk that another program has open is refused before a byte changes,
  // and held until its files are replaced, so nobody opens it meanwhile.
  lumo::OldDiskClaim old;
  if (!old.Claim(m_disk.m_path, pieces)) {
    lumo::StoreLastSystemError();
    return 0;
  }
  // Everything is built under staged names; the staged inner file, held
  // without sharing, also keeps a second creation of the same disk out.
  m_disk.m_hFile = lumo::OpenForShare(staged.get(), lumo::SharePolicy::kExclusive,
                                      lumo::Creation::kCreateAlways);
  if (m_disk.m_hFile == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) lumo::StoreLastSystemError();
    return 0;
  }
  m_disk.m_createdSectors = 0;
  m_disk.m_totalSectors = sectors;

  int32_t result = 1;
  for (uint32_t i = 0; i < pieces && result != 0; ++i) {
    result = CreateImageFile(i, lumo::PieceSectors(sectors, split, pieces, i), progress);
  }
  const bool built = result != 0;
  // Into place last: the pieces, then the descriptor, whose durable rename
  // makes the new disk whole; then the empty inner file.
  if (built) {
    old.Release();
    if (MovePiecesIntoPlace(m_disk, pieces, old)) {
      result = WriteDescriptor();
    } else {
      lumo::StoreLastSystemError();
      result = 0;
    }
  }
  // Success is reported only for a disk that a crash cannot take back: the
  // inner file and the folder's entries for every file made are durable too.
  if (result != 0 && !FlushFileBuffers(m_disk.m_hFile)) {
    lumo::StoreLastSystemError();
    result = 0;
  }
  m_disk.Close();
  if (result != 0 && (!MoveFileExW(staged.get(), m_disk.m_path, MOVEFILE_REPLACE_EXISTING) ||
                      !lumo::FlushFolderOf(m_disk.m_path))) {
    lumo::StoreLastSystemError();
    result = 0;
  }
  if (result != 0) return 1;
  RemoveStaged(m_disk, pieces);
  // A creation stopped before anything moved leaves a disk that was there
  // as it was, and where there was none the empty inner file that hosts
  // expect; one that failed while moving leaves nothing that opens.
  const bool keepsOld = old.HadDescriptor() || old.HadInnerFile();
  if (built || keepsOld || !MoveFileExW(staged.get(), m_disk.m_path, 0)) {
    DeleteFileW(staged.get());
  }
  return 0;
}
