/*
 * Turns record lists into hash maps keyed by folded GUID text, so a lookup costs a hash instead of
 * a walk. Constructors and lookups must fold keys the same way, or equal GUIDs would not meet.
 */
#include "common/record_index.h"

#include <cstring>

#include "common/ascii.h"

namespace lumo {
namespace {

// A field's text up to its terminator, never past the field.
template <size_t kBytes>
std::string FieldKey(const char (&field)[kBytes]) {
  return FoldedKey(std::string_view(field, strnlen(field, kBytes)));
}

}  // namespace

SnapshotIndex::SnapshotIndex(const CDynArray<tag_ParallelsDiskSnapshots>& list) {
  m_parents.reserve(static_cast<size_t>(list.GetCount()));
  tag_ParallelsDiskSnapshots shot;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &shot);
    // The whole field is kept, not just its text, so a lookup writes the same bytes to the caller
    // as a walk of the list would.
    std::array<char, sizeof shot.parentGuid> parent;
    std::memcpy(parent.data(), shot.parentGuid, sizeof shot.parentGuid);
    m_parents.emplace(FieldKey(shot.guid), parent);  // keeps the first of a GUID
  }
}

bool SnapshotIndex::FindParentGuid(const char* guid, char* out) const {
  if (guid == nullptr || out == nullptr) return false;
  const auto found = m_parents.find(FoldedKey(guid));
  if (found == m_parents.end()) return false;
  std::memcpy(out, found->second.data(), found->second.size());
  return true;
}

ImageIndex::ImageIndex(const CDynArray<tag_ParallelsDiskImageInfo>& list) {
  tag_ParallelsDiskImageInfo info;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &info);
    // A new GUID starts with an empty vector, and walking upwards keeps its positions ascending.
    m_positions[FieldKey(info.guid)].push_back(i);
  }
}

const std::vector<int32_t>& ImageIndex::Positions(const char* guid) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<int32_t> kNone;
  if (guid == nullptr) return kNone;
  const auto found = m_positions.find(FoldedKey(guid));
  return found == m_positions.end() ? kNone : found->second;
}

}  // namespace lumo
