/*
 * Turns the extension cluster of an expanding image into sections and dirty bitmaps, judges where
 * it and its bitmap clusters lie, and builds such a cluster from sections. Loading checks the
 * cluster's place against the block table before reading it, then its magic, checksum and
 * sections, and last the place of each bitmap cluster. The first fault ends the judging and is
 * recorded in the result beside whatever was decoded by then. Reading out dirty runs is a separate
 * step that trusts the places in the bitmap, so it belongs after a load that found no fault.
 */
#include "image/format_extension.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/md5.h"
#include "common/rounding.h"

namespace lumo {
namespace {

// The fixed fields are read only once the data is known to reach the L1 table. A table longer than
// the disk size needs is accepted and kept whole.
bool DecodeBitmap(const FeatureSection& section, uint64_t clusterBytes, DirtyBitmap* bitmap) {
  const std::vector<uint8_t>& data = section.data;
  if (data.size() < kBitmapOffL1) return false;
  bitmap->sectors = LoadLe64(data.data() + kBitmapOffSectors);
  std::memcpy(bitmap->id, data.data() + kBitmapOffId, kBitmapIdBytes);
  bitmap->granularity = LoadLe32(data.data() + kBitmapOffGranularity);
  bitmap->flags = section.flags;
  const uint32_t l1Size = LoadLe32(data.data() + kBitmapOffL1Size);
  const uint32_t granularity = bitmap->granularity;
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 128 & 127 is 0,
  // while 96 & 95 is 64.
  if (granularity == 0 || (granularity & (granularity - 1)) != 0) return false;
  // The product is taken in 64 bits, since 8 times a large 32-bit count would wrap and let the
  // copy below read past the data.
  if (data.size() < kBitmapOffL1 + 8ull * l1Size) return false;
  // A table too short for the size would leave bits no cluster holds.
  if (l1Size < BitmapClusters(bitmap->sectors, granularity, clusterBytes)) return false;
  bitmap->l1.resize(l1Size);
  for (size_t i = 0; i < l1Size; ++i) bitmap->l1[i] = LoadLe64(data.data() + kBitmapOffL1 + 8 * i);
  return true;
}

// Byte spans of the blocks the table places in the file, sorted.
std::vector<std::pair<uint64_t, uint64_t>> BlockSpans(const BlockTable& table) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (size_t i = 0; i < table.entries.size(); ++i) {
    // Short, overlapping and misaligned blocks stay in: each still holds bytes of the file that a
    // cluster must not share.
    if (table.entries[i] == 0 || table.states[i] == EntryState::kInHeader ||
        table.states[i] == EntryState::kPastEnd) {
      continue;
    }
    const uint64_t place = table.Place(table.entries[i]);
    spans.emplace_back(place, place + table.blockBytes);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Ranges are half open. The search key (to, 0) lands on the first span starting at or after `to`,
// so only the spans before it can share bytes; a span that merely touches the range does not
// count.
bool HitsSpan(const std::vector<std::pair<uint64_t, uint64_t>>& spans, uint64_t from, uint64_t to) {
  auto after = std::lower_bound(spans.begin(), spans.end(), std::make_pair(to, uint64_t{0}));
  // Spans and the range are one block long: once a span ends at or before
  // `from`, every span before it does too.
  while (after != spans.begin()) {
    --after;
    if (after->second > from) return true;
    if (after->first + (to - from) <= from) break;
  }
  return false;
}

// Whether a cluster at `place` lies where a block could: in the data area,
// on the blocks' grid, whole inside the file.
bool OnGrid(const BlockTable& table, uint64_t place) {
  // The tests run in this order so that neither subtraction can wrap. `blockBytes` must not be 0,
  // which the loader checks before any call.
  return place >= table.origin && place >= table.tableEnd &&
         (place - table.origin) % table.blockBytes == 0 && place <= table.fileSize &&
         table.blockBytes <= table.fileSize - place;
}

void Fault(LoadedExtension* out, ExtensionFault fault, std::string detail) {
  out->fault = fault;
  out->detail = std::move(detail);
}

// Bitmap clusters: on the grid, inside the file, sharing bytes with no block,
// the extension or each other.
void JudgeBitmapClusters(const BlockTable& table, LoadedExtension* out) {
  const auto blocks = BlockSpans(table);
  // Cluster places on one grid are either equal or whole blocks apart, so comparing starts is
  // enough here. Blocks may lie off the grid and need the span test.
  std::set<uint64_t> taken = {out->place};
  for (const DirtyBitmap& bitmap : out->extension.bitmaps) {
    for (uint64_t entry : bitmap.l1) {
      if (entry == kBitmapAllZero || entry == kBitmapAllOne) continue;
      const uint64_t place = entry * kExtensionUnit;
      const std::string at = "a bitmap cluster at byte " + std::to_string(place);
      // The multiplication above can wrap for a huge entry; testing the entry first keeps a
      // wrapped place from passing as a good one.
      if (entry > UINT64_MAX / kExtensionUnit || !OnGrid(table, place)) {
        Fault(out, ExtensionFault::kBitmapOutside,
              at + " lies outside the file or off the data area's block boundaries");
        return;
      }
      if (HitsSpan(blocks, place, place + table.blockBytes) || !taken.insert(place).second) {
        Fault(out, ExtensionFault::kBitmapOverlap,
              at + " shares its bytes with a block, the extension or another bitmap cluster");
        return;
      }
      out->clusters.push_back(place);
    }
  }
}

}  // namespace

const char* FaultName(ExtensionFault fault) {
  switch (fault) {
    case ExtensionFault::kNone:
      return "";
    case ExtensionFault::kPlace:
      return "extension-place";
    case ExtensionFault::kMagic:
      return "extension-magic";
    case ExtensionFault::kChecksum:
      return "extension-checksum";
    case ExtensionFault::kSections:
      return "extension-sections";
    case ExtensionFault::kBitmap:
      return "bitmap-invalid";
    case ExtensionFault::kBitmapOutside:
      return "bitmap-outside-file";
    case ExtensionFault::kBitmapOverlap:
      return "bitmap-overlap";
  }
  return "";
}

// A disk of 32768 sectors at 128 per bit needs 256 bits, which one cluster of 1 MiB (8388608 bits)
// holds, so the result is 1.
uint64_t BitmapClusters(uint64_t sectors, uint32_t granularity, uint64_t clusterBytes) {
  if (granularity == 0 || clusterBytes == 0) return 0;
  return DivRoundUp(DivRoundUp(sectors, granularity), clusterBytes * 8);
}

ExtensionFault ParseFormatExtension(const uint8_t* cluster, size_t bytes, FormatExtension* out) {
  *out = FormatExtension();
  if (bytes < kExtOffFeatures || LoadLe64(cluster + kExtOffMagic) != kExtensionMagic) {
    return ExtensionFault::kMagic;
  }
  uint8_t digest[kMd5Bytes];
  // The digest runs to the end of the cluster, padding after the end section included, so `bytes`
  // must be the whole cluster size.
  Md5(cluster + kExtOffFeatures, bytes - kExtOffFeatures, digest);
  if (std::memcmp(digest, cluster + kExtOffChecksum, kMd5Bytes) != 0) {
    return ExtensionFault::kChecksum;
  }
  for (size_t at = kExtOffFeatures;;) {
    // `at` never passes `bytes`, so the subtraction cannot wrap. The end section too needs room
    // for a full header, though its flags and size are not looked at.
    if (bytes - at < kFeatureHeaderBytes) return ExtensionFault::kSections;
    FeatureSection section;
    section.magic = LoadLe64(cluster + at + kFeatureOffMagic);
    section.flags = LoadLe64(cluster + at + kFeatureOffFlags);
    const uint32_t size = LoadLe32(cluster + at + kFeatureOffSize);
    if (section.magic == kFeatureEnd) return ExtensionFault::kNone;
    at += kFeatureHeaderBytes;
    if (bytes - at < size) return ExtensionFault::kSections;
    section.data.assign(cluster + at, cluster + at + size);
    // The padding of the last section may end the cluster exactly.
    at = std::min<size_t>(bytes, at + RoundUp(size, 8));
    if (section.magic == kFeatureDirtyBitmap) {
      DirtyBitmap bitmap;
      if (!DecodeBitmap(section, bytes, &bitmap)) {
        // The section that failed to decode is still listed, so `features` then holds one bitmap
        // section more than `bitmaps`.
        out->features.push_back(std::move(section));
        return ExtensionFault::kBitmap;
      }
      out->bitmaps.push_back(std::move(bitmap));
    }
    // A decoded bitmap stays here in raw form as well, which keeps the sections complete and in
    // their stored order.
    out->features.push_back(std::move(section));
  }
}

std::vector<uint8_t> BuildFormatExtension(const std::vector<FeatureSection>& features,
                                          size_t bytes) {
  std::vector<uint8_t> cluster(bytes, 0);
  if (bytes < kExtOffFeatures + kFeatureHeaderBytes) return {};
  StoreLe64(cluster.data() + kExtOffMagic, kExtensionMagic);
  size_t at = kExtOffFeatures;
  for (const FeatureSection& feature : features) {
    // Data of 5 bytes takes 8, so with its 24-byte header the next section starts 32 bytes on; the
    // parser steps the same way.
    const size_t room = RoundUp(feature.data.size(), 8);
    // The second header size reserves the end section. As each pass leaves at least that much,
    // `bytes - at` cannot wrap on the next one.
    if (bytes - at < kFeatureHeaderBytes + room + kFeatureHeaderBytes) return {};
    StoreLe64(cluster.data() + at + kFeatureOffMagic, feature.magic);
    StoreLe64(cluster.data() + at + kFeatureOffFlags, feature.flags);
    StoreLe32(cluster.data() + at + kFeatureOffSize, static_cast<uint32_t>(feature.data.size()));
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!feature.data.empty()) {
      std::memcpy(cluster.data() + at + kFeatureHeaderBytes, feature.data.data(),
                  feature.data.size());
    }
    at += kFeatureHeaderBytes + room;
  }
  // The end section is all zeros, as the cluster already is.
  Md5(cluster.data() + kExtOffFeatures, bytes - kExtOffFeatures, cluster.data() + kExtOffChecksum);
  return cluster;
}

// The inverse of DecodeBitmap: flags go into the section header and the rest into its data, so one
// L1 entry makes 40 bytes.
FeatureSection DirtyBitmapSection(const DirtyBitmap& bitmap) {
  FeatureSection section;
  section.magic = kFeatureDirtyBitmap;
  section.flags = bitmap.flags;
  section.data.assign(kBitmapOffL1 + 8 * bitmap.l1.size(), 0);
  uint8_t* data = section.data.data();
  StoreLe64(data + kBitmapOffSectors, bitmap.sectors);
  std::memcpy(data + kBitmapOffId, bitmap.id, kBitmapIdBytes);
  StoreLe32(data + kBitmapOffGranularity, bitmap.granularity);
  StoreLe32(data + kBitmapOffL1Size, static_cast<uint32_t>(bitmap.l1.size()));
  for (size_t i = 0; i < bitmap.l1.size(); ++i)
    StoreLe64(data + kBitmapOffL1 + 8 * i, bitmap.l1[i]);
  return section;
}

// Changes only the caller's buffer; nothing reaches the file here.
void DropExtensionFromHeader(uint8_t header[kHeaderSize]) {
  StoreLe64(header + kOffExtensionOffset, 0);
  StoreLe32(header + kOffInUse, 0);
}

bool LoadFormatExtension(HANDLE file, const uint8_t header[kHeaderSize], const BlockTable& table,
                         LoadedExtension* out) {
  *out = LoadedExtension();
  const uint64_t offset = LoadLe64(header + kOffExtensionOffset);
  if (offset == 0) return true;
  // An offset too large to multiply becomes the highest place, which OnGrid then refuses, instead
  // of wrapping to a low one.
  out->place = offset > UINT64_MAX / kExtensionUnit ? UINT64_MAX : offset * kExtensionUnit;
  const std::string at = "the format extension at byte " + std::to_string(out->place);
  // The block size is checked first because OnGrid divides by it and the buffer below is allocated
  // from it.
  if (table.blockBytes == 0 || table.blockBytes > kMaxBlockBytes || !OnGrid(table, out->place)) {
    Fault(out, ExtensionFault::kPlace,
          at + " lies outside the file or off the data area's block boundaries");
    return true;
  }
  if (HitsSpan(BlockSpans(table), out->place, out->place + table.blockBytes)) {
    Fault(out, ExtensionFault::kPlace, at + " shares its bytes with a block of the table");
    return true;
  }
  const uint32_t bytes = static_cast<uint32_t>(table.blockBytes);
  std::unique_ptr<uint8_t[]> cluster(new uint8_t[bytes]);
  // On a failed read `fault` is still kNone, so callers must look at the return value before
  // asking Sound().
  if (!ReadAt(file, out->place, cluster.get(), bytes)) return false;
  // Recorded before parsing, so the extension's own cluster is listed even when its contents are
  // faulty.
  out->clusters.push_back(out->place);
  const ExtensionFault fault = ParseFormatExtension(cluster.get(), bytes, &out->extension);
  switch (fault) {
    case ExtensionFault::kNone:
      JudgeBitmapClusters(table, out);
      break;
    case ExtensionFault::kMagic:
      Fault(out, fault, at + " does not start with the extension's magic");
      break;
    case ExtensionFault::kChecksum:
      Fault(out, fault, at + " does not match its MD5 checksum");
      break;
    case ExtensionFault::kSections:
      Fault(out, fault, at + " has a feature section that runs past its cluster, or no end");
      break;
    // Of the parser's results only kBitmap is left to arrive here.
    default:
      Fault(out, fault,
            at + " has a dirty bitmap whose granularity, size and table do not fit each other");
      break;
  }
  return true;
}

// `granularity` must not be 0. On a failed read `*runs` keeps the runs found so far.
bool DirtyRuns(HANDLE file, const DirtyBitmap& bitmap, uint64_t clusterBytes,
               std::vector<std::pair<uint64_t, uint64_t>>* runs) {
  runs->clear();
  const uint64_t bitsPerCluster = clusterBytes * 8;
  const uint64_t bits = DivRoundUp(bitmap.sectors, bitmap.granularity);
  std::unique_ptr<uint8_t[]> cluster(new uint8_t[clusterBytes]);
  // Bits arrive in rising order, so comparing with the last run is enough to merge, across
  // clusters too. At 128 sectors per bit, bits 0 and 1 give (0, 128) and then (0, 256); on a disk
  // of 300 sectors bit 2 ends at 300, not 384.
  auto mark = [&](uint64_t firstBit, uint64_t count) {
    const uint64_t first = firstBit * bitmap.granularity;
    const uint64_t end = std::min(bitmap.sectors, (firstBit + count) * bitmap.granularity);
    if (!runs->empty() && runs->back().first + runs->back().second == first) {
      runs->back().second = end - runs->back().first;
    } else {
      runs->emplace_back(first, end - first);
    }
  };
  // The second condition skips entries beyond the disk's size and keeps `bits - base` below from
  // wrapping.
  for (uint64_t i = 0; i < bitmap.l1.size() && i * bitsPerCluster < bits; ++i) {
    const uint64_t base = i * bitsPerCluster;
    // The last cluster may hold more bits than the disk has granules; those past `here` are
    // ignored.
    const uint64_t here = std::min(bitsPerCluster, bits - base);
    const uint64_t entry = bitmap.l1[i];
    if (entry == kBitmapAllZero) continue;
    if (entry == kBitmapAllOne) {
      mark(base, here);
      continue;
    }
    if (!ReadAt(file, entry * kExtensionUnit, cluster.get(), static_cast<uint32_t>(clusterBytes))) {
      return false;
    }
    // Bit 0 of byte 0 is the first granule.
    for (uint64_t bit = 0; bit < here; ++bit) {
      if (cluster[bit / 8] & (1u << (bit % 8))) mark(base + bit, 1);
    }
  }
  return true;
}

}  // namespace lumo
