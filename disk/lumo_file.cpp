#include "disk/lumo_file.h"

#include <cstring>
#include <memory>

#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "image/image_file.h"

CLumoFile::CLumoFile(const WCHAR* path, void* hostContext, uint64_t sectors, int32_t preallocate,
                     int32_t split, const uint8_t* uid)
    : CLumoFile(hostContext, sectors, preallocate, split, uid) {
  ResolvePath(path);
  if (sectors == 0) Open();
}

CLumoFile::CLumoFile(const WCHAR* path, void* hostContext, Unopened)
    : CLumoFile(hostContext, 0, 0, 0, nullptr) {
  ResolvePath(path);
}

CLumoFile::CLumoFile(void* hostContext, uint64_t sectors, int32_t preallocate, int32_t split,
                     const uint8_t* uid)
    : m_createdSectors(0),
      m_totalSectors(sectors),
      m_heads(lumo::kDefaultHeads),
      m_sectorsPerTrack(lumo::kDefaultSectorsPerTrack),
      m_cylinders(0),
      m_logicalSectorSize(0),
      m_physicalSectorSize(0),
      m_diskKind(0),
      m_hFile(INVALID_HANDLE_VALUE),
      m_path(nullptr),
      m_hostContext(hostContext),
      m_readOnly(0),
      m_preallocate(preallocate),
      m_split(split),
      m_uid{},
      m_diskName{},
      m_snapshotGuid{},
      m_cachedStart(0),
      m_cachedEnd(0),
      m_cachedIndex(-1),
      m_seriesRefused(false) {
  m_path = new WCHAR[1]();
  if (uid != nullptr) std::memcpy(m_uid, uid, sizeof m_uid);
}

CLumoFile::~CLumoFile() {
  Close();
  // A failed or interrupted open can leave records behind in a closed disk.
  FreeLists();
  delete[] m_path;
}

void CLumoFile::ResolvePath(const WCHAR* path) {
  std::unique_ptr<WCHAR[]> resolved(new WCHAR[lumo::kPathUnits]());
  MapNetworkDrive(path, resolved.get());
  // A path too long for the buffer is refused: m_path stays empty and the
  // disk never opens.
  if (resolved[0] == 0) lumo::WideCopy(resolved.get(), lumo::kPathUnits, path);
  std::unique_ptr<WCHAR[]> kept;
  if (resolved[0] == 0 || !MakeAbsolute(resolved.get())) {
    kept.reset(new WCHAR[1]());
  } else {
    kept = lumo::WideDuplicate(resolved.get(), lumo::kPathUnits);
  }
  delete[] m_path;
  m_path = kept.release();
}

void CLumoFile::MapNetworkDrive(const WCHAR* path, WCHAR* resolved) const {
  // The drive root: the first three units, zero-filled when shorter.
  size_t i = 0;
  for (; i < 3 && path[i] != 0; ++i) resolved[i] = path[i];
  for (; i < 4; ++i) resolved[i] = 0;
  const UINT driveType = GetDriveTypeW(resolved);
  const bool mapped = m_hostContext == nullptr && path[0] != 0 && path[1] == u':' &&
                      (driveType == DRIVE_REMOTE || driveType == DRIVE_NO_ROOT_DIR);
  resolved[0] = 0;
  if (!mapped) return;
  const WCHAR device[3] = {path[0], path[1], 0};
  DWORD length = static_cast<DWORD>(lumo::kPathUnits);
  WNetGetConnectionW(device, resolved, &length);
  resolved[lumo::kPathUnits - 1] = 0;
  // A network name that leaves no room for the rest of the path is not used:
  // the path then stays as given, like a mapping that yields no name.
  if (resolved[0] != 0 && !lumo::WideAppend(resolved, lumo::kPathUnits, path + 2)) resolved[0] = 0;
}

// Once, here: a relative path would otherwise follow the current directory
// to another disk when the disk reopens. A path whose full form does not fit
// is refused; one the system cannot make full (no current directory) stays.
bool CLumoFile::MakeAbsolute(WCHAR* resolved) {
  std::unique_ptr<WCHAR[]> full(new WCHAR[lumo::kPathUnits]);
  const DWORD units =
      GetFullPathNameW(resolved, static_cast<DWORD>(lumo::kPathUnits), full.get(), nullptr);
  if (units >= lumo::kPathUnits) return false;
  if (units != 0) lumo::WideCopy(resolved, lumo::kPathUnits, full.get());
  return true;
}

bool CLumoFile::NamesDescriptor(const WCHAR* path) {
  return lumo::WideEqualNoCase(lumo::LastComponent(path), lumo::kDescriptorFileName);
}

int32_t CLumoFile::Open() {
  if (m_hFile != INVALID_HANDLE_VALUE) return 1;
  if (m_path[0] == 0) return 0;
  FreeLists();
  m_seriesRefused = false;
  m_heldElsewhere = false;
  // The descriptor itself is never an image: a path naming it opens the
  // bundle through it or not at all. A descriptor in use is a disk in use.
  // A series with a piece that cannot be opened gives no disk either: a lone
  // piece would shift every sector.
  if (!OpenFromDescriptor() && !m_descriptorInUse && !NamesDescriptor(m_path) &&
      !OpenImageSeries() && !m_seriesRefused) {
    OpenSingleImage();
  }
  if (m_hFile == INVALID_HANDLE_VALUE) return 0;
  ClaimImages();
  return 1;
}

namespace {

// The images of `image`'s chain that are open, `image` first.
int32_t OpenInChain(const CLumoFileBase* image) {
  int32_t open = 0;
  for (; image != nullptr && image->IsOpen(); image = image->Parent()) ++open;
  return open;
}

}  // namespace

void CLumoFile::ClaimImages() {
  int32_t* cell = lumo::ErrorCell();
  const int32_t kept = cell != nullptr ? *cell : 0;
  int32_t open = 0;
  for (int32_t i = 0; i < m_imageList.GetCount() && open < kOpenImageBound; ++i) {
    // Each chain whole: a parent another program wrote would change what
    // its child reads.
    for (CLumoFileBase* image = ImageOf(i); image != nullptr && open < kOpenImageBound;
         image = image->Parent()) {
      if (!image->Open()) break;
      ++open;
    }
  }
  if (cell != nullptr) *cell = kept;
}

void CLumoFile::KeepOpenWithinBound(int32_t index) {
  if (index == m_lastUsed) return;
  const int32_t count = m_imageList.GetCount();
  if (index < 0 || index >= count) return;
  if (m_lastUse.size() != static_cast<size_t>(count))
    m_lastUse.assign(static_cast<size_t>(count), 0);
  m_lastUsed = index;
  m_lastUse[static_cast<size_t>(index)] = ++m_useClock;
  int32_t open = 0;
  for (int32_t i = 0; i < count; ++i) open += OpenInChain(ImageOf(i));
  while (open > kOpenImageBound) {
    int32_t oldest = -1;
    for (int32_t i = 0; i < count; ++i) {
      const CLumoFileBase* image = ImageOf(i);
      if (i == index || image == nullptr || !image->IsOpen()) continue;
      if (oldest == -1 ||
          m_lastUse[static_cast<size_t>(i)] < m_lastUse[static_cast<size_t>(oldest)]) {
        oldest = i;
      }
    }
    if (oldest == -1) return;
    CLumoFileBase* image = ImageOf(oldest);
    // Closing would drop what the flush could not make durable.
    if (!image->Flush()) return;
    open -= OpenInChain(image);
    image->CloseChain();
  }
}

int32_t CLumoFile::OpenForReading() {
  m_openForReading = true;
  return Open();
}

HANDLE CLumoFile::OpenDiskFile(const WCHAR* path) {
  // Opened for reading by choice: m_readOnly keeps to the disk's own reasons.
  if (m_openForReading) return lumo::OpenExistingFileForReading(path);
  DWORD writeRefusal = 0;
  HANDLE file = lumo::OpenExistingFile(path, &m_readOnly, &writeRefusal);
  if (file != INVALID_HANDLE_VALUE && writeRefusal == ERROR_SHARING_VIOLATION) {
    m_heldElsewhere = true;
  }
  // Refused even for reading, the file still governs what the next strategy
  // may write: a descriptor names a child's parent, and a piece without its
  // inner file may be a child's. The disk they open stays read-only.
  if (file == INVALID_HANDLE_VALUE) m_readOnly = 1;
  return file;
}

int32_t CLumoFile::Flush() {
  int32_t flushed = 1;
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < m_imageList.GetCount(); ++i) {
    m_imageList.GetAt(i, &image);
    // Parents are never written, so the image the disk holds is all there is.
    if (image != nullptr && !image->Flush()) flushed = 0;
  }
  return flushed;
}

int32_t CLumoFile::Close() {
  if (m_hFile == INVALID_HANDLE_VALUE) return 1;
  const int32_t flushed = Flush();
  FreeLists();
  // Last: a lone image writes back through this borrowed handle.
  CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
  return flushed;
}

void CLumoFile::FreeLists() {
  // Images first: they resolve their parents through the other two lists.
  FreeImageList();
  m_snapshotList.RemoveAll();
  FreeStorageList();
  m_cachedStart = 0;
  m_cachedEnd = 0;
  m_cachedIndex = -1;
  m_storageOrder = kOrderUnknown;
}

void CLumoFile::FreeStorageList() { FreeStorageRecords(&m_storageList); }

void CLumoFile::FreeImageList() {
  CLumoFileBase* image = nullptr;
  for (int32_t i = 0; i < m_imageList.GetCount(); ++i) {
    m_imageList.GetAt(i, &image);
    delete image;
  }
  m_imageList.RemoveAll();
  m_lastUse.clear();
  m_lastUsed = -1;
}
