// The snapshots of a disk as a person looks at them: the chain from the
// oldest, which one a path opens, and the files that hold each.
#ifndef ZARNLUMO_MANAGE_SNAPSHOT_LIST_H_
#define ZARNLUMO_MANAGE_SNAPSHOT_LIST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

struct SnapshotImageFile {
  int32_t storage;
  std::string file;  // UTF-8 name in the bundle
  bool present;      // the file exists
  uint64_t bytes;    // its length, 0 when absent
};

struct SnapshotEntry {
  std::string guid;
  std::string parentGuid;
  bool opens;  // the snapshot that opening `path` reaches
  std::vector<SnapshotImageFile> images;
};

// The chain of the disk whose bundle holds `path`, oldest first. Reads the
// descriptor without keeping others out. False with a one-line reason in
// `*problem` and a code in the error cell when it cannot be read.
bool ListSnapshots(const WCHAR* path, std::vector<SnapshotEntry>* out, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SNAPSHOT_LIST_H_
