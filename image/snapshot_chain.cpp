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
bool CLumoFileBase::ChainIsSound() const {
  std::set<std::string> seen;
  char guid[lumo::kGuidFieldBytes];
  std::memcpy(guid, m_parentGuid, sizeof guid);
  for (uint32_t ancestors = 1;; ++ancestors) {
    if (ancestors > kMaxChainDepth || !seen.insert(lumo::FoldedKey(guid)).second) return false;
    char next[lumo::kGuidFieldBytes] = {};
    if (!FindParentGuid(&m_snapshotList, guid, next)) return true;
    if (std::memchr(next, 0, sizeof next) == nullptr) return false;
    if (NamesNoParent(next)) return true;
    std::memcpy(guid, next, sizeof guid);
  }
}

bool CLumoFileBase::FindParentRecord(tag_ParallelsDiskImageInfo* info) const {
  for (int32_t i = 0; i < m_imageInfoList.GetCount(); ++i) {
    m_imageInfoList.GetAt(i, info);
    if (lumo::GuidEqual(m_parentGuid, info->guid)) return true;
  }
  return false;
}

std::unique_ptr<WCHAR[]> CLumoFileBase::ParentPath(const tag_ParallelsDiskImageInfo& info) const {
  const ptrdiff_t dirLength = lumo::DirectoryLength(m_path);
  if (dirLength < 0) {
    lumo::StoreError(ERR_OPEN_FAILED);
    return nullptr;
  }
  // The record's name may only name a file beside this image.
  if (std::memchr(info.fileName, 0, sizeof info.fileName) == nullptr) return nullptr;
  WCHAR name[sizeof info.fileName + 1] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName + 1, info.fileName);
  if (!lumo::IsPlainFileName(name)) return nullptr;
  const size_t nameLength = lumo::WideLength(name);
  if (static_cast<size_t>(dirLength) + nameLength + 1 > lumo::kPathUnits) return nullptr;

  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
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
  FindParentGuid(&m_snapshotList, info.guid, grandparentGuid);
  auto parent = std::make_unique<CLumoFileBase>();
  if (!parent->Setup(path.get(), m_startSector, m_endSector, m_blockSectors, m_sectorSize,
                     grandparentGuid, 0, INVALID_HANDLE_VALUE)) {
    return false;
  }
  tag_ParallelsDiskImageInfo record;
  for (int32_t i = 0; i < m_imageInfoList.GetCount(); ++i) {
    m_imageInfoList.GetAt(i, &record);
    parent->AddImageInfo(&record);
  }
  tag_ParallelsDiskSnapshots shot;
  for (int32_t i = 0; i < m_snapshotList.GetCount(); ++i) {
    m_snapshotList.GetAt(i, &shot);
    parent->AddSnapshot(&shot);
  }
  parent->m_depth = m_depth + 1;
  m_parent = parent.release();
  return true;
}
