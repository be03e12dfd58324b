// The records that describe a disk as its descriptor does, and the lookup on
// a snapshot list.
#ifndef ZARNLUMO_COMMON_RECORDS_H_
#define ZARNLUMO_COMMON_RECORDS_H_

#include <cstdint>

#include "common/dyn_array.h"

// Image type values; an image's real type is decided by its file's magic.
constexpr int32_t IMAGE_COMPRESSED = 32;  // expanding
constexpr int32_t IMAGE_PLAIN = 64;       // raw sectors

// One Image of a storage. Zero-filled before its fields are set.
struct tag_ParallelsDiskImageInfo {
  char guid[64];       // snapshot GUID text the image belongs to
  int32_t type;        // IMAGE_COMPRESSED, IMAGE_PLAIN, or 0
  char fileName[260];  // UTF-8, relative to the bundle directory
};

// One Storage: a run of consecutive disk sectors.
struct tag_ParallelsDiskStorageData {
  uint64_t start;     // first disk sector
  uint64_t extent;    // read from a descriptor: end sector (exclusive);
                      // filled by creation: length in sectors
  int32_t blockSize;  // block size in sectors
  // Owned by the list that holds the record; may be null.
  CDynArray<tag_ParallelsDiskImageInfo>* images;
};

// One link of the snapshot chain.
struct tag_ParallelsDiskSnapshots {
  char parentGuid[64];
  char guid[64];
};

static_assert(sizeof(tag_ParallelsDiskImageInfo::guid) == 64, "guid field");
static_assert(sizeof(tag_ParallelsDiskImageInfo::fileName) == 260, "fileName field");
static_assert(sizeof(tag_ParallelsDiskSnapshots) == 128, "snapshot record");

// Copies into `out` (64 bytes) the parentGuid of the first record whose guid
// equals `guid` without regard to case. Returns false, leaving `out`
// untouched, when an argument is null or nothing matches.
bool FindParentGuid(const CDynArray<tag_ParallelsDiskSnapshots>* list, const char* guid, char* out);

// Deletes the image list each record owns, then empties `list`.
void FreeStorageRecords(CDynArray<tag_ParallelsDiskStorageData>* list);

#endif  // ZARNLUMO_COMMON_RECORDS_H_
