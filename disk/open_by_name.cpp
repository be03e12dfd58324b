// The two open strategies that work from file names alone: a series of
// pieces "<base>.<n>.<GUID>.hds" beside the bundle's inner file "<base>", and
// one lone image file.
#include <memory>

#include "common/little_endian.h"
#include "common/path.h"
#include "common/wide_format.h"
#include "common/wide_string.h"
#include "disk/lumo_file.h"
#include "image/image_format.h"
#include "image/lumo_file_base.h"

namespace {

// Without a descriptor, images have these units.
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kBlockSectors = 2048;
constexpr uint32_t kHeads = 16;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr size_t kNameUnits = 260;
constexpr size_t kGuidUnits = 64;
// A GUID text in a file name: the units from a '{' on.
constexpr size_t kGuidTextUnits = 38;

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

// Copies up to kGuidTextUnits units from `from` (a '{') into `guid`
// (kGuidUnits units, zero-filled).
void CopyGuidText(WCHAR* guid, const WCHAR* from) {
  for (size_t i = 0; i < kGuidTextUnits && from[i] != 0; ++i) guid[i] = from[i];
}

// Opens an existing disk file for reading and writing, letting others only
// read; else for reading alone, which makes the disk read-only. A file that
// cannot be opened at all leaves `readOnly` as it was: the next strategy may
// still open the disk with write access.
HANDLE OpenDiskFile(const WCHAR* path, int64_t* readOnly) {
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) *readOnly = 1;
  return file;
}

// Appends an image of the storage [start, end), set up but not opened.
// False, with nothing appended, when the list cannot grow.
bool AppendImage(CDynArray<CLumoFileBase*>& list, const WCHAR* path, uint64_t start,
                 uint64_t end, HANDLE lent) {
  std::unique_ptr<CLumoFileBase> image(new CLumoFileBase);
  image->Setup(path, start, end, kBlockSectors, kSectorSize, "", 1, lent);
  CLumoFileBase* pointer = image.get();
  if (list.Append(&pointer) == -1) return false;
  image.release();
  return true;
}

// A disk opened from file names has 512-byte sectors, 16 heads and 63
// sectors per track; its size grows as its images are found.
void ResetGeometry(CLumoFile& disk) {
  disk.m_logicalSectorSize = kSectorSize;
  disk.m_physicalSectorSize = kSectorSize;
  disk.m_heads = kHeads;
  disk.m_sectorsPerTrack = kSectorsPerTrack;
  disk.m_cylinders = 0;
  disk.m_totalSectors = 0;
}

void SetSize(CLumoFile& disk, uint64_t sectors) {
  disk.m_totalSectors = sectors;
  disk.m_cylinders = sectors / disk.m_heads / disk.m_sectorsPerTrack;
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

  const ptrdiff_t brace = lumo::WideFindLast(newest, LUMO_TEXT('{'));
  if (brace < 0) return false;
  CopyGuidText(guid, newest + brace);
  return true;
}

int32_t CLumoFile::OpenImageSeries() {
  m_diskKind = 0;
  std::unique_ptr<WCHAR[]> work(new WCHAR[lumo::kPathUnits]());
  lumo::WideCopy(work.get(), lumo::kPathUnits, m_path);
  const ptrdiff_t directory = lumo::DirectoryLength(work.get());
  if (directory < 0) return 0;
  const WCHAR* name = m_path + directory;

  WCHAR base[kNameUnits] = {};
  WCHAR guid[kGuidUnits] = {};
  if (lumo::WideFind(name, LUMO_TEXT(".hds")) >= 0) {
    // The name of one piece: "<base>.<n>.<GUID>.hds" with a base ending in
    // ".hdd". The GUID is looked for in the name only, so that a brace in a
    // directory never puts a separator into the pieces' names.
    const ptrdiff_t brace = lumo::WideFindLast(name, LUMO_TEXT('{'));
    if (brace < 0) return 0;
    CopyGuidText(guid, name + brace);
    const ptrdiff_t hdd = lumo::WideFind(name, LUMO_TEXT(".hdd."));
    if (hdd < 0) return 0;
    const size_t baseLength = static_cast<size_t>(hdd) + 4;
    if (baseLength >= kNameUnits) return 0;
    for (size_t i = 0; i < baseLength; ++i) base[i] = name[i];
  } else {
    // The inner file: its name is the base, the newest series is opened.
    if (!lumo::WideCopy(base, kNameUnits, name)) return 0;
    if (!FindNewestSeries(base, guid)) return 0;
  }
  if (base[0] == 0 || guid[0] == 0) return 0;

  ResetGeometry(*this);
  lumo::WideCopy(m_diskName, kNameUnits, base);
  lumo::WideCopy(m_snapshotGuid, kGuidUnits, guid);

  WCHAR* file = work.get() + directory;
  const size_t room = lumo::kPathUnits - static_cast<size_t>(directory);
  try {
    // The series always starts at piece 0, whichever piece the path names;
    // each piece begins where the last one opened ended.
    for (uint32_t n = 0; lumo::FormatPieceName(file, room, base, n, guid); ++n) {
      if (GetFileAttributesW(work.get()) == INVALID_FILE_ATTRIBUTES) break;
      uint16_t kind = 0;
      uint64_t sectors = 0;
      if (!ProbeKindAndSize(work.get(), &kind, &sectors)) continue;  // unreadable: no storage
      m_diskKind = static_cast<uint16_t>(kind + (n != 0 ? 256 : 0));
      if (!AppendImage(m_imageList, work.get(), m_totalSectors, m_totalSectors + sectors,
                       INVALID_HANDLE_VALUE)) {
        FreeImageList();
        return 0;
      }
      SetSize(*this, m_totalSectors + sectors);
    }
    // The base is no longer than the name it came from, so it fits.
    lumo::WideCopy(file, room, base);
    m_hFile = OpenDiskFile(work.get(), &m_readOnly);
  } catch (...) {
    FreeImageList();
    throw;
  }
  if (m_hFile == INVALID_HANDLE_VALUE) {
    FreeImageList();
    return 0;
  }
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
  if (!ProbeKindAndSize(m_path, &kind, &sectors)) return 0;
  m_diskKind = kind;
  m_hFile = OpenDiskFile(m_path, &m_readOnly);
  if (m_hFile == INVALID_HANDLE_VALUE) return 0;

  // The image works through the disk's handle: a second read-write handle on
  // the same file could not be opened beside it.
  bool appended = false;
  try {
    appended = AppendImage(m_imageList, kOpenFromParent, 0, sectors, m_hFile);
  } catch (...) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    throw;
  }
  if (!appended) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return 0;
  }
  SetSize(*this, sectors);
  return 1;
}
