#include <string>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "create/disk_creation.h"
#include "create/new_disk_layout.h"
#include "disk/descriptor_file.h"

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
  if (!lumo::DiskNameOf(m_disk.m_path, &name)) {
    lumo::StoreError(ERROR_INVALID_NAME);
    return 0;
  }

  // Held without sharing while the disk is written, so nobody opens it
  // half-made; it stays empty.
  m_disk.m_hFile =
      CreateFileW(m_disk.m_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_disk.m_hFile == INVALID_HANDLE_VALUE) return 0;
  m_disk.m_createdSectors = 0;
  m_disk.m_totalSectors = sectors;

  int32_t result = 1;
  for (uint32_t i = 0; i < pieces && result != 0; ++i) {
    result = CreateImageFile(i, lumo::PieceSectors(sectors, split, pieces, i), progress);
  }
  if (result != 0) result = WriteDescriptor();
  // Success is reported only for a disk that a crash cannot take back: the
  // inner file and the folder's entries for every file made are durable too.
  if (result != 0 && (!FlushFileBuffers(m_disk.m_hFile) || !lumo::FlushFolderOf(m_disk.m_path))) {
    lumo::StoreLastSystemError();
    result = 0;
  }
  m_disk.Close();
  return result;
}
