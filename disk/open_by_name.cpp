// The two open strategies that work from file names alone: a series of
// pieces "<base>.<n>.<GUID>.hds" beside the bundle's inner file "<base>", and
// one lone image file.
#include <memory>

#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "image/image_format.h"

namespace {

constexpr uint32_t kSectorSize = lumo::kDefaultSectorSize;
constexpr size_t kNameUnits = 260;

// Kind and size in sectors of the image file at `path`: an expanding image
// is as large as its header says, anything else is plain, its whole sectors.
bool ProbeKindAndSize(const WCHAR* path, uint16_t* kind, uint64_t* sectors) {
  uint8_t header[lumo::kHeaderSize];
  uint64_t bytes = 0;
  if (!lumo::ProbeImageFile(path, header, &bytes)) return false;
  if (lumo::IsImageHeader(header)) {
    *kind = IMAGE_COMPRESSED;
    *sectors = lumo::LoadLe64(header + lumo::kOffTotalSectors);
  } else {
    *kind = IMAGE_PLAIN;
    *sectors = bytes / kSectorSize;
  }
  return true;
}

// Appends an image of the storage [start, end) of `disk`, set up but not
// opened. False, with nothing appended, when the list cannot grow.
bool AppendImage(CLumoFile& disk, const WCHAR* path, uint64_t start, uint64_t end, HANDLE lent) {
  auto image = std::make_unique<CLumoFileBase>();
  image->Setup(path, start, end, lumo::kDefaultBlockSectors, kSectorSize, "",
               disk.OpensForReading() ? 0 : 1, lent);
  if (disk.AcceptsExtensions()) image->AcceptExtensionsForReading();
  CLumoFileBase* pointer = image.get();
  if (disk.m_imageList.Append(&pointer) == -1) return false;
  (void)image.release();  // the list owns it now
  return true;
}

// A disk opened from file names has 512-byte sectors, 16 heads and 63
// sectors per track; its size grows as its images are found.
void ResetGeometry(CLumoFile& disk) {
  disk.m_logicalSectorSize = kSectorSize;
  disk.m_physicalSectorSize = kSectorSize;
  disk.m_heads = lumo::kDefaultHeads;
  disk.m_sectorsPerTrack = lumo::kDefaultSectorsPerTrack;
  disk.m_cylinders = 0;
  disk.m_totalSectors = 0;
}

void SetSize(CLumoFile& disk, uint64_t sectors) {
  disk.m_totalSectors = sectors;
  disk.m_cylinders = sectors / disk.m_heads / disk.m_sectorsPerTrack;
}

bool IsBaseSnapshot(const WCHAR* guid) {
  WCHAR base[lumo::kGuidBufferUnits] = {};
  lumo::Utf8ToWide(base, lumo::kGuidBufferUnits, lumo::kBaseSnapshotGuid);
  return lumo::WideEqualNoCase(guid, base);
}

bool IsDotEntry(const WCHAR* name) {
  return lumo::WideEqual(name, LUMO_TEXT(".")) || lumo::WideEqual(name, LUMO_TEXT(".."));
}

}  // namespace

bool CLumoFile::FindNewestSeries(const WCHAR* base, WCHAR* guid) {
  if (base == nullptr || guid == nullptr) return false;
  std::unique_ptr<WCHAR[]> pattern(new WCHAR[lumo::kPathUnits]());
  lumo::WideCopy(pattern.get(), lumo::kPathUnits, m_path);
  const ptrdiff_t directory = lumo::DirectoryLength(pattern.get());
  if (directory < 0) return false;
  if (!lumo::FormatFirstPiecePattern(pattern.get() + directory, lumo::kPathUnits - directory,
                                     base)) {
    return false;
  }

  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.get(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  WCHAR newest[MAX_PATH] = {};
  FILETIME newestTime = {0, 0};
  do {
    if (IsDotEntry(entry.cFileName)) continue;
    // Strictly later only: of equal times the first enumerated stays.
    if (CompareFileTime(&entry.ftLastWriteTime, &newestTime) > 0) {
      lumo::WideCopy(newest, MAX_PATH, entry.cFileName);
      newestTime = entry.ftLastWriteTime;
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);

  return lumo::SnapshotGuidOfImageName(newest, guid);
}

// The base and GUID of the series that `name` (the last component of the
// disk's path) belongs to: a piece's name carries both; the inner file's
// name is the base of the newest series beside it.
bool CLumoFile::FindSeries(const WCHAR* name, WCHAR* base, WCHAR* guid) {
  if (lumo::WideFind(name, lumo::kImageFileSuffix) >= 0) {
    return lumo::ParsePieceName(name, base, kNameUnits, guid);
  }
  return lumo::WideCopy(base, kNameUnits, name) && FindNewestSeries(base, guid);
}

int32_t CLumoFile::OpenImageSeries() {
  m_diskKind = 0;
  const ptrdiff_t directory = lumo::DirectoryLength(m_path);
  if (directory < 0) return 0;
  WCHAR base[kNameUnits] = {};
  WCHAR guid[lumo::kGuidBufferUnits] = {};
  if (!FindSeries(m_path + directory, base, guid) || base[0] == 0 || guid[0] == 0) return 0;

  ResetGeometry(*this);
  lumo::WideCopy(m_diskName, kNameUnits, base);
  lumo::WideCopy(m_snapshotGuid, lumo::kGuidBufferUnits, guid);

  std::unique_ptr<WCHAR[]> work(new WCHAR[lumo::kPathUnits]());
  lumo::WideCopy(work.get(), lumo::kPathUnits, m_path);
  WCHAR* file = work.get() + directory;
  const size_t room = lumo::kPathUnits - static_cast<size_t>(directory);
  // The series always starts at piece 0, whichever piece the path names;
  // each piece begins where the last one opened ended.
  for (uint32_t n = 0; lumo::FormatPieceName(file, room, base, n, guid); ++n) {
    if (GetFileAttributesW(work.get()) == INVALID_FILE_ATTRIBUTES) break;
    uint16_t kind = 0;
    uint64_t sectors = 0;
    // Skipping it would move every later piece down onto its sectors.
    if (!ProbeKindAndSize(work.get(), &kind, &sectors)) {
      FreeImageList();
      m_seriesRefused = true;
      lumo::StoreError(ERR_OPEN_FAILED);
      return 0;
    }
    m_diskKind = static_cast<uint16_t>(kind + (n != 0 ? lumo::kDiskKindSplit : 0));
    if (!AppendImage(*this, work.get(), m_totalSectors, m_totalSectors + sectors,
                     INVALID_HANDLE_VALUE)) {
      FreeImageList();
      return 0;
    }
    SetSize(*this, m_totalSectors + sectors);
  }
  // The base is no longer than the name it came from, so it fits.
  lumo::WideCopy(file, room, base);
  m_hFile = OpenDiskFile(work.get());
  if (m_hFile == INVALID_HANDLE_VALUE) {
    FreeImageList();
    return 0;
  }
  // A child snapshot's pieces hold only what changed since its parent,
  // which only the descriptor names: written alone, a partly written block
  // would be filled with zeros where the parent holds data.
  if (!IsBaseSnapshot(guid)) m_readOnly = 1;
  return 1;
}

int32_t CLumoFile::OpenSingleImage() {
  m_diskKind = 0;
  const ptrdiff_t directory = lumo::DirectoryLength(m_path);
  if (directory < 0) return 0;
  // No file name that a file system holds is too long for m_diskName.
  if (!lumo::WideCopy(m_diskName, kNameUnits, m_path + directory)) return 0;
  m_snapshotGuid[0] = 0;
  ResetGeometry(*this);

  uint16_t kind = 0;
  uint64_t sectors = 0;
  if (!ProbeKindAndSize(m_path, &kind, &sectors)) {
    // Worth a code: a host can then say the disk is in use.
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
      lumo::StoreError(static_cast<int32_t>(ERROR_SHARING_VIOLATION));
    }
    return 0;
  }
  m_diskKind = kind;
  lumo::ScopedHandle file(OpenDiskFile(m_path));
  if (!file.valid()) return 0;
  // The image works through the disk's handle: a second read-write handle on
  // the same file could not be opened beside it.
  if (!AppendImage(*this, kOpenFromParent, 0, sectors, file.get())) return 0;
  m_hFile = file.release();
  SetSize(*this, sectors);
  return 1;
}
