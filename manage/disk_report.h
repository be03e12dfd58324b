// What a person or a script wants to know of a disk beyond the
// disk-information record: its UID, where each storage lives and what it
// takes, the snapshot chain, whether it can be written and why not, and
// what looks wrong.
#ifndef ZARNLUMO_MANAGE_DISK_REPORT_H_
#define ZARNLUMO_MANAGE_DISK_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

// A dirty bitmap an image's format extension holds.
struct BitmapReport {
  std::string id;        // its 16-byte id as 8-4-4-4-12 hex text
  uint32_t granularity;  // sectors per bit
  uint64_t sectors;      // the size it covers
  // Whether an incremental backup may trust it: the image was closed
  // cleanly by a program that kept its bitmaps, and the extension is sound.
  bool usable;
  std::string whyNot;  // empty when usable
};

// A feature section of the extension.
struct FeatureReport {
  std::string name;  // "dirty-bitmap", or "unknown"
  uint64_t magic;
  bool necessary;  // the file must not change unless the feature is kept
  bool transit;    // a program that does not know it carries it along
};

// The format extension an image's header names.
struct ExtensionReport {
  bool present = false;
  std::string problem;  // what is wrong with it; empty when sound
  std::vector<FeatureReport> features;
  std::vector<BitmapReport> bitmaps;
};

// One run of sectors a dirty bitmap marks as changed.
struct DirtyRange {
  uint64_t start;
  uint64_t count;
};

struct StorageReport {
  uint64_t start;              // first sector
  uint64_t end;                // end sector, exclusive
  std::string image;           // UTF-8 path of the opened snapshot's image file
  std::string kind;            // "expanding", "plain", or "missing" (no image file)
  uint32_t blockSectors;       // 0 for a plain image
  uint64_t bytes;              // the image file's size
  bool inUse;                  // the header carries the in-use mark
  bool readOnly;               // the image refuses writes
  std::string readOnlyReason;  // why, in words after "the image file X"
  ExtensionReport extension{};
};

struct SnapshotReport {
  std::string guid;
  std::string parent;
  bool opened;  // the snapshot the disk was opened at
  bool top;     // the newest snapshot, which new writes belong to
};

struct DiskReport {
  std::string uid;  // the descriptor's UID text; empty without a descriptor
  std::vector<StorageReport> storages;
  std::vector<SnapshotReport> chain;  // base first
  bool readOnly = false;
  std::string readOnlyReason;
  std::vector<std::string> warnings;  // one sentence each, with the way out where there is one
};

// Opens the disk at `path` (reading only) and describes it. False, with the
// error cell set, when it does not open.
bool DescribeDisk(const WCHAR* path, DiskReport* out);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_REPORT_H_
