/*
 * Holds both indexes against the plain walk of the list they replace, over chains, duplicates,
 * cycles and missing parents. FindParentGuid and WalkPositions give the expected answers, so none
 * are written by hand. The second test destroys the list before it asks, which works only because
 * SnapshotIndex holds copies.
 */
#include "common/record_index.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"

namespace {

constexpr char kA[] = "{aaaaaaaa-0000-4000-8000-000000000001}";
// Equal to kA but for the case of its letters, so the two must count as one GUID.
constexpr char kAUpper[] = "{AAAAAAAA-0000-4000-8000-000000000001}";
constexpr char kB[] = "{bbbbbbbb-0000-4000-8000-000000000002}";
constexpr char kC[] = "{cccccccc-0000-4000-8000-000000000003}";
constexpr char kMissing[] = "{dddddddd-0000-4000-8000-000000000004}";

struct Link {
  const char* guid;
  const char* parent;
};

struct Case {
  const char* what;
  std::vector<Link> links;  // the snapshot records; also the image records, by guid
};

// Every GUID a case might ask about, in both cases of letters.
std::vector<std::string> Questions() {
  // These cover the misses: kNullGuid appears in the cases only as a parent, so it must not be
  // found as a snapshot. The empty text is a hit in the last case, which has a record with an
  // empty GUID.
  std::vector<std::string> out = {"", lumo::kNullGuid, kMissing, "{", "not a guid"};
  for (const char* guid : {kA, kAUpper, kB, kC}) {
    out.push_back(guid);
    std::string upper(guid);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(upper);
  }
  return out;
}

// The plain walk the image records' lookups stand for.
std::vector<int32_t> WalkPositions(const CDynArray<tag_ParallelsDiskImageInfo>& list,
                                   const char* guid) {
  std::vector<int32_t> out;
  tag_ParallelsDiskImageInfo info;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &info);
    if (lumo::GuidEqual(info.guid, guid)) out.push_back(i);
  }
  return out;
}

TEST(RecordIndex, AnswersAsTheWalkOfTheListDoes) {
  const Case cases[] = {
      {"empty lists", {}},
      {"a chain, base first", {{kA, lumo::kNullGuid}, {kB, kA}, {kC, kB}}},
      {"a GUID twice: the first record wins", {{kA, lumo::kNullGuid}, {kB, kA}, {kB, kC}}},
      {"the same GUID in two cases", {{kAUpper, kC}, {kA, lumo::kNullGuid}, {kB, kAUpper}}},
      {"a parent with no record", {{kB, kMissing}, {kC, kB}}},
      {"a cycle", {{kA, kC}, {kB, kA}, {kC, kB}}},
      {"a snapshot its own parent", {{kA, kA}}},
      {"an empty parent and an empty GUID", {{kA, ""}, {"", kA}}},
  };
  for (const Case& c : cases) {
    CDynArray<tag_ParallelsDiskSnapshots> shots;
    CDynArray<tag_ParallelsDiskImageInfo> images;
    for (const Link& link : c.links) {
      // Zero-filled, so the bytes behind each short text are defined when the whole field is
      // compared below.
      tag_ParallelsDiskSnapshots shot = {};
      std::strcpy(shot.guid, link.guid);
      std::strcpy(shot.parentGuid, link.parent);
      shots.Append(&shot);
      tag_ParallelsDiskImageInfo info = {};
      std::strcpy(info.guid, link.guid);
      images.Append(&info);
    }
    const lumo::SnapshotIndex snapshotIndex(shots);
    const lumo::ImageIndex imageIndex(images);
    for (const std::string& guid : Questions()) {
      char walked[64], indexed[64];
      // Both buffers get the same filler, so the comparison of all 64 bytes also shows that a miss
      // leaves the output untouched.
      std::memset(walked, 'w', sizeof walked);
      std::memset(indexed, 'w', sizeof indexed);
      const bool walkFound = FindParentGuid(&shots, guid.c_str(), walked);
      EXPECT_EQ(snapshotIndex.FindParentGuid(guid.c_str(), indexed), walkFound)
          << c.what << ": " << guid;
      EXPECT_EQ(std::memcmp(walked, indexed, sizeof walked), 0) << c.what << ": " << guid;
      // With kB in records 1 and 2, the positions must be 1 and 2 in that order, while the parent
      // lookup gives kA, from record 1 alone.
      EXPECT_EQ(imageIndex.Positions(guid.c_str()), WalkPositions(images, guid.c_str()))
          << c.what << ": " << guid;
      EXPECT_EQ(imageIndex.Holds(guid.c_str()), !WalkPositions(images, guid.c_str()).empty());
    }
  }
}

TEST(RecordIndex, KeepsItsAnswersWhenTheListGoes) {
  // Declared outside the block so that the index outlives the list it is built from.
  std::unique_ptr<lumo::SnapshotIndex> index;
  {
    CDynArray<tag_ParallelsDiskSnapshots> shots;
    tag_ParallelsDiskSnapshots shot = {};
    std::strcpy(shot.guid, kB);
    std::strcpy(shot.parentGuid, kA);
    shots.Append(&shot);
    index = std::make_unique<lumo::SnapshotIndex>(shots);
  }
  char parent[64] = {};
  EXPECT_TRUE(index->FindParentGuid(kB, parent));
  EXPECT_STREQ(parent, kA);
  // A null GUID must be answered with false before a key is made from it.
  EXPECT_FALSE(index->FindParentGuid(nullptr, parent));
}

}  // namespace
