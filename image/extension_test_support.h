// Crafts expanding images that carry a format extension, for the suites that
// read, check and write them: dirty bitmaps, foreign features and the faults
// a damaged file may hold, laid out byte by byte.
#ifndef ZARNLUMO_IMAGE_EXTENSION_TEST_SUPPORT_H_
#define ZARNLUMO_IMAGE_EXTENSION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/little_endian.h"
#include "image/format_extension.h"
#include "tests/fixture.h"

namespace lumo_test {

struct CraftedBitmap {
  uint8_t idByte = 1;                                // the id's first byte; each next one counts up
  uint32_t granularity = 128;                        // sectors per bit
  std::vector<std::pair<uint64_t, uint64_t>> dirty;  // sector runs (first, count) set
  bool allOnes = false;  // its first cluster of bits as the all-ones entry
  uint64_t flags = 0;
};

struct CraftedExtension {
  std::vector<CraftedBitmap> bitmaps;
  std::vector<lumo::FeatureSection> others;  // after the bitmaps
  uint32_t inUse = lumo::kInUseClosed;
  bool badChecksum = false;
  // Points the first stored bitmap cluster at this byte place instead
  // (over a block, say); 0: where it was written.
  uint64_t firstBitmapClusterAt = 0;
};

inline lumo::FeatureSection ForeignFeature(uint64_t magic, uint64_t flags) {
  lumo::FeatureSection feature;
  feature.magic = magic;
  feature.flags = flags;
  feature.data = {1, 2, 3, 4, 5};
  return feature;
}

// `image` as Build() lays it out, followed by the extension cluster and then
// the bitmap clusters that hold set bits; the header names the extension.
inline Bytes WithExtension(ExpandingImage image, const CraftedExtension& crafted) {
  image.inUse = crafted.inUse;
  Bytes bytes = image.Build();
  const uint64_t clusterBytes = static_cast<uint64_t>(image.sectorsPerBlock) * 512;
  const uint64_t extensionPlace = bytes.size();
  bytes.resize(bytes.size() + clusterBytes, 0);

  std::vector<lumo::FeatureSection> sections;
  bool redirected = false;
  for (const CraftedBitmap& crafted_bitmap : crafted.bitmaps) {
    lumo::DirtyBitmap bitmap;
    bitmap.sectors = image.totalSectors;
    for (size_t i = 0; i < sizeof bitmap.id; ++i) {
      bitmap.id[i] = static_cast<uint8_t>(crafted_bitmap.idByte + i);
    }
    bitmap.granularity = crafted_bitmap.granularity;
    bitmap.flags = crafted_bitmap.flags;
    const uint64_t bitsPerCluster = clusterBytes * 8;
    bitmap.l1.assign(lumo::BitmapClusters(image.totalSectors, bitmap.granularity, clusterBytes), 0);
    for (uint64_t i = 0; i < bitmap.l1.size(); ++i) {
      if (i == 0 && crafted_bitmap.allOnes) {
        bitmap.l1[i] = lumo::kBitmapAllOne;
        continue;
      }
      Bytes bits(clusterBytes, 0);
      bool any = false;
      for (const auto& run : crafted_bitmap.dirty) {
        for (uint64_t s = run.first; s < run.first + run.second; s += bitmap.granularity) {
          const uint64_t bit = s / bitmap.granularity;
          if (bit / bitsPerCluster != i) continue;
          bits[(bit % bitsPerCluster) / 8] |= static_cast<uint8_t>(1u << (bit % 8));
          any = true;
        }
      }
      if (!any) continue;
      uint64_t place = bytes.size();
      bytes.insert(bytes.end(), bits.begin(), bits.end());
      if (!redirected && crafted.firstBitmapClusterAt != 0) {
        place = crafted.firstBitmapClusterAt;
        redirected = true;
      }
      bitmap.l1[i] = place / lumo::kExtensionUnit;
    }
    sections.push_back(lumo::DirtyBitmapSection(bitmap));
  }
  sections.insert(sections.end(), crafted.others.begin(), crafted.others.end());
  std::vector<uint8_t> cluster = lumo::BuildFormatExtension(sections, clusterBytes);
  EXPECT_FALSE(cluster.empty());
  if (crafted.badChecksum) cluster[lumo::kExtOffChecksum] ^= 0xFF;
  std::memcpy(bytes.data() + extensionPlace, cluster.data(), cluster.size());
  lumo::StoreLe64(bytes.data() + lumo::kOffExtensionOffset, extensionPlace / lumo::kExtensionUnit);
  return bytes;
}

// A 16 MiB image of 1 MiB blocks with blocks 0 and 3 written.
inline ExpandingImage SmallImage(const std::string& magic = "WithoutFreeSpace") {
  ExpandingImage image;
  image.magic = magic;
  image.totalSectors = 16 * 2048;
  image.blocks = {{0, Pattern(1, 0, 2048)}, {3, Pattern(1, 3 * 2048, 2048)}};
  return image;
}

}  // namespace lumo_test

#endif  // ZARNLUMO_IMAGE_EXTENSION_TEST_SUPPORT_H_
