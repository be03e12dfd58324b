/*
 * Opens, links, flushes and closes an image file together with the ancestors it builds on. Setup
 * and the Add methods only record what the descriptor says, so they come before Open, which gets a
 * handle and reads the header and table. For an expanding image that names a parent, OpenParent
 * then builds the parent object from the same records, still closed, and that object goes through
 * the same steps when it is opened. A non-zero m_imageType marks an image as open, and m_header
 * and m_bat are the copies in memory that Flush writes back.
 */
#include "image/lumo_file_base.h"

#include <cstring>
#include <new>
#include <set>
#include <string>

#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "image/image_format.h"
#include "interface/error_cell.h"

const WCHAR kOpenFromParent[] = LUMO_TEXT("OpenFromParent");

namespace {

// Empty, not a 38-character text, or the null GUID: the image has no parent.
bool NamesNoParent(const char* guid) {
  // `guid` must be terminated, as strlen runs first. Setup ensures this for m_parentGuid, and
  // ChainIsSound checks record fields before passing them here.
  return std::strlen(guid) != lumo::kGuidTextLength || lumo::GuidEqual(guid, lumo::kNullGuid);
}

// Changes only A to Z, whatever the locale, so that GUIDs differing just in letter case become one
// key in ChainIsSound.
std::string LowerAscii(const char* text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CLumoFileBase::CLumoFileBase()
    : m_batUnit(0),
      m_parent(nullptr),
      m_hFile(INVALID_HANDLE_VALUE),
      m_path(nullptr),
      m_parentGuid{},
      m_imageType(0),
      m_startSector(0),
      m_endSector(0),
      m_blockSectors(0),
      m_sectorSize(0),
      m_readOnly(0),
      m_writable(1),
      m_header{},
      m_bat(nullptr),
      m_batDirty(0),
      m_headerDirty(0),
      m_depth(0) {}

CLumoFileBase::~CLumoFileBase() {
  // Must come first: flushing needs the table and the handles. Deleting the parent then runs its
  // own destructor, which works its way up the rest of the chain.
  CloseChain();
  delete m_parent;
  delete[] m_path;
  delete[] m_bat;
}

int32_t CLumoFileBase::Setup(const WCHAR* path, uint64_t startSector, uint64_t endSector,
                             uint32_t blockSectors, uint32_t sectorSize, const char* parentGuid,
                             int64_t writable, HANDLE handle) {
  // Expects a closed image, since an earlier handle is overwritten here without being closed.
  m_hFile = handle;
  delete[] m_path;
  m_path = new WCHAR[lumo::kPathUnits]();
  std::memset(m_parentGuid, 0, sizeof m_parentGuid);
  m_blockSectors = blockSectors;
  m_sectorSize = sectorSize;
  m_writable = writable;
  m_startSector = startSector;
  m_endSector = endSector;
  m_imageInfoList.RemoveAll();
  m_snapshotList.RemoveAll();

  const bool pathFits = path != nullptr && lumo::WideCopy(m_path, lumo::kPathUnits, path);
  // A terminator must lie within the field's 64 bytes, so at most 63 characters are accepted; a
  // null GUID is fine and means no parent.
  const bool guidFits =
      parentGuid == nullptr || std::memchr(parentGuid, 0, sizeof m_parentGuid) != nullptr;
  if (!pathFits || !guidFits) {
    // A cut path names another file and a cut GUID another parent: refuse.
    m_path[0] = 0;
    // With an empty path and no handle, a later Open returns false at once; the error is already
    // stored here.
    m_hFile = INVALID_HANDLE_VALUE;
    lumo::StoreError(ERR_OPEN_FAILED);
    return 0;
  }
  if (parentGuid != nullptr) std::memcpy(m_parentGuid, parentGuid, std::strlen(parentGuid) + 1);
  return 1;
}

void CLumoFileBase::AddImageInfo(const tag_ParallelsDiskImageInfo* info) {
  if (info != nullptr) m_imageInfoList.Append(info);
}

void CLumoFileBase::AddSnapshot(const tag_ParallelsDiskSnapshots* snapshot) {
  if (snapshot != nullptr) m_snapshotList.Append(snapshot);
}

// Both parts are needed: a lent handle is valid before anything was read through it, and
// m_imageType is set only as the last step of a successful read.
bool CLumoFileBase::IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE && m_imageType != 0; }

bool CLumoFileBase::IsLent() const {
  return m_path != nullptr && lumo::WideEqual(m_path, kOpenFromParent);
}

bool CLumoFileBase::Open() {
  if (IsOpen()) return true;
  if (m_hFile == INVALID_HANDLE_VALUE) {
    if (m_path == nullptr || m_path[0] == 0) return false;
    // The marker names no file: without its handle there is nothing to open.
    if (IsLent() || !OpenOwnedFile()) {
      lumo::StoreError(ERR_OPEN_FAILED);
      return false;
    }
  }
  if (!ReadHeaderAndTable()) {
    lumo::StoreError(ERR_OPEN_FAILED);
    // Frees whatever the failed read left behind, such as a table stored before the parent was
    // refused, so that Open can be tried again. A lent handle stays.
    CloseOne();
    return false;
  }
  return true;
}

bool CLumoFileBase::OpenOwnedFile() {
  const DWORD access = m_writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  m_hFile = CreateFileW(m_path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_hFile != INVALID_HANDLE_VALUE) return true;
  // A file that cannot be opened as first asked may still be readable; the flag then keeps Flush
  // from writing to it.
  m_readOnly = 1;
  m_hFile = CreateFileW(m_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  return m_hFile != INVALID_HANDLE_VALUE;
}

bool CLumoFileBase::ReadHeaderAndTable() {
  uint8_t header[lumo::kHeaderSize] = {};
  // The position is set explicitly because a lent handle may stand anywhere in the file.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  DWORD got = 0;
  // A file shorter than the header is a Plain image; its missing bytes read as zeros.
  if (!SetFilePointerEx(m_hFile, zero, nullptr, FILE_BEGIN) ||
      !ReadFile(m_hFile, header, sizeof header, &got, nullptr)) {
    return false;
  }
  if (!lumo::IsImageHeader(header)) {
    // A plain image has no table, and the return below skips the parent lookup even if a parent
    // GUID was set.
    std::memcpy(m_header, header, sizeof header);
    m_imageType = IMAGE_PLAIN;
    return true;
  }

  lumo::ExpandingLayout layout;
  if (!lumo::DecodeExpandingHeader(header, m_sectorSize, m_blockSectors, &layout)) return false;
  // The table must lie inside the file before memory is spent on it: a
  // hostile entry count would otherwise ask for gigabytes.
  const uint64_t tableBytes = 4ull * layout.batEntries;
  LARGE_INTEGER size;
  // The size limit comes from the 32-bit transfer length that ReadAt is given: 0x3FFFFFFF entries
  // (4294967292 bytes) still fit, one more does not.
  if (tableBytes > 0xFFFFFFFFull || !GetFileSizeEx(m_hFile, &size) ||
      static_cast<uint64_t>(size.QuadPart) < lumo::TableEnd(layout.batEntries)) {
    return false;
  }
  uint32_t* table = new (std::nothrow) uint32_t[layout.batEntries == 0 ? 1 : layout.batEntries];
  if (table == nullptr) return false;
  if (tableBytes != 0 && !ReadAt(lumo::kBatOffset, table, static_cast<uint32_t>(tableBytes))) {
    delete[] table;
    return false;
  }

  // The members change only now, when the header is decoded and the whole table read, so a failure
  // above leaves the earlier ones in place.
  delete[] m_bat;
  m_bat = table;
  std::memcpy(m_header, header, sizeof header);
  m_blockSectors = layout.blockSectors;
  m_batUnit = layout.batUnit;
  if (layout.inUse) m_readOnly = 1;

  // CloseOne keeps m_parent, so reopening an image reuses the parent object instead of building a
  // second one.
  if (!NamesNoParent(m_parentGuid) && m_parent == nullptr) {
    // Only the image at the bottom of the chain checks it; ancestors have a depth above 0 and are
    // covered by that one pass.
    if (m_depth == 0 && !ChainIsSound()) return false;
    if (!OpenParent()) return false;
  }
  m_imageType = IMAGE_COMPRESSED;
  return true;
}

// Follows the parent GUIDs through the snapshot records, as the ancestors
// will when they open, so that a chain returning to itself or too deep is
// refused before any of it is opened.
bool CLumoFileBase::ChainIsSound() const {
  std::set<std::string> seen;
  char guid[lumo::kGuidFieldBytes];
  std::memcpy(guid, m_parentGuid, sizeof guid);
  for (uint32_t ancestors = 1;; ++ancestors) {
    // A GUID seen before means a loop. If B's parent is A and A's parent is B, a start at B
    // records B, then A, and fails when B comes up again.
    if (ancestors > kMaxChainDepth || !seen.insert(LowerAscii(guid)).second) return false;
    char next[lumo::kGuidFieldBytes] = {};
    // No snapshot record for this GUID ends the chain, which is not an error.
    if (!FindParentGuid(&m_snapshotList, guid, next)) return true;
    if (std::memchr(next, 0, sizeof next) == nullptr) return false;
    if (NamesNoParent(next)) return true;
    std::memcpy(guid, next, sizeof guid);
  }
}

bool CLumoFileBase::OpenParent() {
  if (m_depth >= kMaxChainDepth) return false;
  tag_ParallelsDiskImageInfo info;
  int32_t found = -1;
  // The search stops at the first match, before another GetAt, so `info` still holds the matching
  // record after the loop.
  for (int32_t i = 0; i < m_imageInfoList.GetCount() && found < 0; ++i) {
    m_imageInfoList.GetAt(i, &info);
    if (lumo::GuidEqual(m_parentGuid, info.guid)) found = i;
  }
  if (found < 0) return false;

  const ptrdiff_t dirLength = lumo::DirectoryLength(m_path);
  if (dirLength < 0) {
    lumo::StoreError(ERR_OPEN_FAILED);
    return false;
  }
  // The record's name may only name a file beside this image.
  if (std::memchr(info.fileName, 0, sizeof info.fileName) == nullptr) return false;
  // One unit per byte and a terminator are enough, as UTF-8 text has at least as many bytes as
  // wide units.
  WCHAR name[sizeof info.fileName + 1] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName + 1, info.fileName);
  if (!lumo::IsPlainFileName(name)) return false;
  const size_t nameLength = lumo::WideLength(name);
  // Directory, name and terminator must fit together, because the copies below do not check
  // lengths.
  if (static_cast<size_t>(dirLength) + nameLength + 1 > lumo::kPathUnits) return false;

  WCHAR* path = new WCHAR[lumo::kPathUnits]();
  std::memcpy(path, m_path, static_cast<size_t>(dirLength) * sizeof(WCHAR));
  std::memcpy(path + dirLength, name, (nameLength + 1) * sizeof(WCHAR));

  // Stays zero, meaning no further parent, when no snapshot record is found.
  char grandparentGuid[lumo::kGuidFieldBytes + 1] = {};
  FindParentGuid(&m_snapshotList, info.guid, grandparentGuid);

  CLumoFileBase* parent = new CLumoFileBase();
  // The parent covers the same sectors but is not writable. m_blockSectors was already replaced by
  // this image's header value, so that is the size the parent falls back to if its own header says
  // 0.
  const int32_t ok = parent->Setup(path, m_startSector, m_endSector, m_blockSectors,
                                   m_sectorSize, grandparentGuid, 0, INVALID_HANDLE_VALUE);
  delete[] path;
  if (!ok) {
    delete parent;
    return false;
  }
  tag_ParallelsDiskImageInfo record;
  // The parent gets both lists in full, since it looks up its own parent in them when it opens.
  for (int32_t i = 0; i < m_imageInfoList.GetCount(); ++i) {
    m_imageInfoList.GetAt(i, &record);
    parent->AddImageInfo(&record);
  }
  tag_ParallelsDiskSnapshots shot;
  for (int32_t i = 0; i < m_snapshotList.GetCount(); ++i) {
    m_snapshotList.GetAt(i, &shot);
    parent->AddSnapshot(&shot);
  }
  // Has to be set before the parent is opened, because its depth limit and the skipped chain check
  // depend on it.
  parent->m_depth = m_depth + 1;
  m_parent = parent;
  return true;
}

bool CLumoFileBase::Flush() {
  if (m_hFile == INVALID_HANDLE_VALUE || m_readOnly || m_imageType != IMAGE_COMPRESSED) {
    return false;
  }
  const uint64_t tableBytes = 4ull * lumo::LoadLe32(m_header + lumo::kOffBatEntries);
  // The header goes first, and if that write fails the table is not attempted.
  if ((m_headerDirty && !WriteAt(0, m_header, sizeof m_header)) ||
      (m_batDirty && tableBytes != 0 &&
       !WriteAt(lumo::kBatOffset, m_bat, static_cast<uint32_t>(tableBytes)))) {
    lumo::StoreLastSystemError();
    return false;
  }
  return true;
}

void CLumoFileBase::CloseOne() {
  // A lent handle belongs to the disk object, so it is neither closed nor forgotten; clearing
  // m_imageType is enough to make the image count as closed.
  if (!IsLent() && m_hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
  }
  delete[] m_bat;
  m_bat = nullptr;
  m_imageType = 0;
}

void CLumoFileBase::CloseChain() {
  // The walk stops at the first image that is not open. Flush must precede CloseOne, which drops
  // the table and the file's own handle; m_parent survives the close, so the step to the next
  // image is still valid.
  for (CLumoFileBase* image = this; image != nullptr && image->IsOpen();
       image = image->m_parent) {
    image->Flush();
    image->CloseOne();
  }
}
