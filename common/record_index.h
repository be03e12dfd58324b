// Lookups by GUID on a disk's record lists, built once per open: with a
// deep chain or many storages, a walk of the list per lookup grows with the
// square of the disk's description.
#ifndef ZARNLUMO_COMMON_RECORD_INDEX_H_
#define ZARNLUMO_COMMON_RECORD_INDEX_H_

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dyn_array.h"
#include "common/records.h"

namespace lumo {

// The parent of each snapshot GUID, without regard to case; where the list
// holds a GUID twice, the first record's parent, as FindParentGuid finds it.
// Holds copies: the list may change or go after the index is built.
class SnapshotIndex {
 public:
  explicit SnapshotIndex(const CDynArray<tag_ParallelsDiskSnapshots>& list);
  // Answers as FindParentGuid does on the list the index was built from.
  bool FindParentGuid(const char* guid, char* out) const;

 private:
  std::unordered_map<std::string, std::array<char, sizeof tag_ParallelsDiskSnapshots::parentGuid>>
      m_parents;
};

// Where each snapshot GUID appears in a storage's image records, without
// regard to case, in list order. Holds positions: valid while the list it
// was built from is unchanged.
class ImageIndex {
 public:
  explicit ImageIndex(const CDynArray<tag_ParallelsDiskImageInfo>& list);
  // The positions of the records whose guid equals `guid`, first first;
  // empty when none does.
  const std::vector<int32_t>& Positions(const char* guid) const;
  bool Holds(const char* guid) const { return !Positions(guid).empty(); }

 private:
  std::unordered_map<std::string, std::vector<int32_t>> m_positions;
};

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_RECORD_INDEX_H_
