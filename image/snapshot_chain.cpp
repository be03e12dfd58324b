// An image's place in its snapshot chain: whether it has a parent, whether
// the chain the snapshot records describe is sound, and the parent image
// object set up from the records.
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/ascii.h"
#include "common/error_cell.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "image/image_file.h"

namespace {

// Empty, not a 38-character text, or the null GUID: the image has no parent.
bool NamesNoParent(const char* guid) {
  return std::strlen(guid) != lumo::kGuidTextLength || lumo::GuidEqual(guid, lumo::kNullGuid);
}

}  // namespace

bool CLumoFileBase::HasParent() const { return !NamesNoParent(m_parentGuid); }

// Follows the parent GUIDs through the snapshot records, as the ancestors
// will when they open, so that a chain returning to itself or too deep is
// refused before any of it is opened.
bool CLumoFileBase::ChainIsSound() {
  const lumo::SnapshotIndex& snapshots = SnapshotLookup();
  std::set<std::string> seen;
  char guid[lumo::kGuidFieldBytes];
  std::memcpy(guid, m_parentGuid, sizeof guid);
  for (uint32_t ancestors = 1;; ++ancestors) {
    if (ancestors > kMaxChainDepth || !seen.insert(lumo::FoldedKey(guid)).second) return false;
    char next[lumo::kGuidFieldBytes] = {};
    if (!snapshots.FindParentGuid(guid, next)) return true;
    if (std::memchr(next, 0, sizeof next) == nullptr) return false;
    if (NamesNoParent(next)) return true;
    std::memcpy(guid, next, sizeof guid);
  }
}

namespace {

// The record's file name as UTF-16 into `name`; false unless it names an
// image file beside the image.
bool NamesFileBeside(const tag_ParallelsDiskImageInfo& info, WCHAR* name, size_t units) {
  if (std::memchr(info.fileName, 0, sizeof info.fileName) == nullptr) return false;
  lumo::Utf8ToWide(name, units, info.fileName);
  return lumo::IsImageFileName(name);
}

}  // namespace

const lumo::SnapshotIndex& CLumoFileBase::SnapshotLookup() {
  if (m_snapshotIndex == nullptr) {
    m_snapshotIndex = std::make_shared<const lumo::SnapshotIndex>(SnapshotRecords());
  }
  return *m_snapshotIndex;
}

const lumo::ImageIndex& CLumoFileBase::ImageLookup() {
  if (m_imageIndex == nullptr) {
    m_imageIndex = std::make_shared<const lumo::ImageIndex>(ImageRecords());
  }
  return *m_imageIndex;
}

bool CLumoFileBase::FindParentRecord(tag_ParallelsDiskImageInfo* info) {
  const CDynArray<tag_ParallelsDiskImageInfo>& records = ImageRecords();
  WCHAR name[sizeof info->fileName + 1];
  for (const int32_t at : ImageLookup().Positions(m_parentGuid)) {
    records.GetAt(at, info);
    // A record naming a file elsewhere is passed over, so that the parent
    // it describes is missing rather than opened.
    if (NamesFileBeside(*info, name, sizeof info->fileName + 1)) return true;
  }
  return false;
}

std::unique_ptr<WCHAR[]> CLumoFileBase::ParentPath(const tag_ParallelsDiskImageInfo& info) const {
  const ptrdiff_t dirLength = lumo::DirectoryLength(m_path);
  if (dirLength < 0) {
    lumo::StoreError(ERR_OPEN_FAILED);
    return nullptr;
  }
  WCHAR name[sizeof info.fileName + 1] = {};
  if (!NamesFileBeside(info, name, sizeof info.fileName + 1)) return nullptr;
  const size_t nameLength = lumo::WideLength(name);
  if (static_cast<size_t>(dirLength) + nameLength + 1 > lumo::kPathUnits) return nullptr;

  std::unique_ptr<WCHAR[]> path(new WCHAR[static_cast<size_t>(dirLength) + nameLength + 1]);
  std::memcpy(path.get(), m_path, static_cast<size_t>(dirLength) * sizeof(WCHAR));
  std::memcpy(path.get() + dirLength, name, (nameLength + 1) * sizeof(WCHAR));
  return path;
}

bool CLumoFileBase::OpenParent() {
  if (m_depth >= kMaxChainDepth) return false;
  tag_ParallelsDiskImageInfo info;
  if (!FindParentRecord(&info)) return false;
  const std::unique_ptr<WCHAR[]> path = ParentPath(info);
  if (path == nullptr) return false;

  char grandparentGuid[lumo::kGuidFieldBytes + 1] = {};
  SnapshotLookup().FindParentGuid(info.guid, grandparentGuid);
  auto parent = std::make_unique<CLumoFileBase>();
  if (!parent->Setup(path.get(), m_startSector, m_endSector, m_blockSectors, m_sectorSize,
                     grandparentGuid, 0, INVALID_HANDLE_VALUE)) {
    return false;
  }
  // The parent is owned by this image, so this image's records outlive it.
  parent->ShareRecords(&ImageRecords(), &SnapshotRecords(), m_snapshotIndex, m_imageIndex);
  if (info.type == IMAGE_PLAIN) parent->DeclarePlain();
  if (m_extensionReader) parent->AcceptExtensionsForReading();
  parent->m_depth = m_depth + 1;
  m_parent = parent.release();
  return true;
}
