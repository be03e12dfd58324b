// The format extension of an expanding image: one cluster, named by the
// header's extensionOffset, holding feature sections (dirty bitmaps among
// them) under an MD5 checksum. This file decodes, judges and builds it; the
// image object only decides what a write does to it.
#ifndef ZARNLUMO_IMAGE_FORMAT_EXTENSION_H_
#define ZARNLUMO_IMAGE_FORMAT_EXTENSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/block_table.h"
#include "image/image_format.h"
#include "platform/platform.h"

namespace lumo {

constexpr uint64_t kExtensionMagic = 0xAB234CEF23DCEA87ull;
constexpr uint64_t kFeatureEnd = 0;
constexpr uint64_t kFeatureDirtyBitmap = 0x20385FAE252CB34Aull;
// A program that cannot load the feature must not change the file.
constexpr uint64_t kFeatureNecessary = 1;
// A program that does not know the feature keeps it as it is.
constexpr uint64_t kFeatureTransit = 2;
// inUse of an image its extension-aware writer closed cleanly ("v2.1"); 0
// says the last writer did not know the extension.
constexpr uint32_t kInUseClosed = 0x312E3276;
// extensionOffset and bitmap cluster places count these units whatever the
// disk's sector size.
constexpr uint64_t kExtensionUnit = 512;

// Cluster layout.
constexpr size_t kExtOffMagic = 0;
constexpr size_t kExtOffChecksum = 8;
constexpr size_t kExtOffFeatures = 24;  // the checksum covers from here to the end
// Feature section: magic, flags, data size, padding, then the data padded to 8.
constexpr size_t kFeatureOffMagic = 0;
constexpr size_t kFeatureOffFlags = 8;
constexpr size_t kFeatureOffSize = 16;
constexpr size_t kFeatureHeaderBytes = 24;
// Dirty bitmap data.
constexpr size_t kBitmapOffSectors = 0;
constexpr size_t kBitmapOffId = 8;
constexpr size_t kBitmapOffGranularity = 24;
constexpr size_t kBitmapOffL1Size = 28;
constexpr size_t kBitmapOffL1 = 32;
constexpr size_t kBitmapIdBytes = 16;
// L1 entries that are no place: a cluster of zero bits, of one bits.
constexpr uint64_t kBitmapAllZero = 0;
constexpr uint64_t kBitmapAllOne = 1;

struct FeatureSection {
  uint64_t magic = 0;
  uint64_t flags = 0;
  std::vector<uint8_t> data;
};

struct DirtyBitmap {
  uint64_t sectors = 0;  // the disk size it covers, in 512-byte units
  uint8_t id[kBitmapIdBytes] = {};
  uint32_t granularity = 0;  // sectors per bit
  std::vector<uint64_t> l1;  // per cluster of bits: kBitmapAllZero, kBitmapAllOne or a place
  uint64_t flags = 0;        // its section's
};

// What can be wrong with an extension; each has a stable name (FaultName).
enum class ExtensionFault {
  kNone,
  kPlace,          // extensionOffset off the data area's grid, past the end, or on a block
  kMagic,          // the cluster does not start with the extension's magic
  kChecksum,       // the MD5 does not match the cluster
  kSections,       // a section runs past the cluster, or no end section
  kBitmap,         // a bitmap's fields do not fit each other
  kBitmapOutside,  // a bitmap cluster lies outside the file or off the grid
  kBitmapOverlap,  // a bitmap cluster shares bytes with a block, the extension or another
};
const char* FaultName(ExtensionFault fault);

struct FormatExtension {
  std::vector<FeatureSection> features;  // in order, without the end section
  std::vector<DirtyBitmap> bitmaps;      // the dirty bitmap sections, decoded
};

// Decodes the cluster of `bytes`; on a fault `*out` holds what was decoded
// before it.
ExtensionFault ParseFormatExtension(const uint8_t* cluster, size_t bytes, FormatExtension* out);

// A cluster of `bytes` holding `features` and the end section, checksummed;
// empty when they do not fit.
std::vector<uint8_t> BuildFormatExtension(const std::vector<FeatureSection>& features,
                                          size_t bytes);
// The section of a dirty bitmap.
FeatureSection DirtyBitmapSection(const DirtyBitmap& bitmap);
// L1 entries a bitmap of `sectors` at `granularity` needs with clusters of
// `clusterBytes`.
uint64_t BitmapClusters(uint64_t sectors, uint32_t granularity, uint64_t clusterBytes);

// The extension of an open expanding image, read and judged against its
// table (clusters of table.blockBytes).
struct LoadedExtension {
  uint64_t place = 0;  // byte offset of the cluster; 0: the header names none
  ExtensionFault fault = ExtensionFault::kNone;
  std::string detail;  // what is wrong, in words
  FormatExtension extension;
  // Byte places of the clusters the extension uses: its own, then bitmap
  // clusters (valid once the sections decode).
  std::vector<uint64_t> clusters;
  bool Present() const { return place != 0; }
  bool Sound() const { return fault == ExtensionFault::kNone; }
};

// The extension `header` (as stored) names, read from `file`. False only
// when reading failed; a faulty extension is a result, not a failure.
bool LoadFormatExtension(HANDLE file, const uint8_t header[kHeaderSize], const BlockTable& table,
                         LoadedExtension* out);

// Makes `header` name no extension, with the in-use mark that a program
// which does not keep extensions leaves behind.
void DropExtensionFromHeader(uint8_t header[kHeaderSize]);

// Whether a feature with these flags that this library cannot keep forbids
// changing the file.
inline bool ForbidsChange(const FeatureSection& feature) {
  return (feature.flags & kFeatureNecessary) != 0;
}
// Whether a feature survives a writer that does not keep it: an unknown
// feature marked to be carried along.
inline bool CarriedAlong(const FeatureSection& feature) {
  return feature.magic != kFeatureDirtyBitmap && (feature.flags & kFeatureTransit) != 0;
}

// The runs of set bits of a sound bitmap, in disk sectors of 512 bytes, cut
// to its size: each pair is first sector and count. False when a cluster
// cannot be read.
bool DirtyRuns(HANDLE file, const DirtyBitmap& bitmap, uint64_t clusterBytes,
               std::vector<std::pair<uint64_t, uint64_t>>* runs);

}  // namespace lumo

#endif  // ZARNLUMO_IMAGE_FORMAT_EXTENSION_H_
