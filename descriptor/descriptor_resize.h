// Changing the size of an existing "DiskDescriptor.xml" in its parsed
// document: the disk's size and geometry, where its last storage ends, and
// storages dropped or added, with everything else printed back as it was
// read. No file is opened here.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_RESIZE_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_RESIZE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "descriptor/descriptor_edit.h"

// A Storage element to append: Start, End, Blocksize and its images.
struct DescriptorStorageEdit {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t blockSize = 0;
  std::vector<DescriptorImageEdit> images;
};

struct DescriptorSizeEdit {
  uint64_t diskSectors = 0;
  uint64_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectorsPerTrack = 0;
  // Storage elements kept from the first; the others are removed.
  size_t keptStorages = 0;
  // The End of the last kept storage.
  uint64_t lastEnd = 0;
  std::vector<DescriptorStorageEdit> added;
};

// Applies `edit` to the document `text`. False when `text` is not a valid
// descriptor or holds fewer storage elements than `edit` keeps.
bool ResizeDescriptor(const char* text, size_t size, const DescriptorSizeEdit& edit,
                      std::string* out);

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_RESIZE_H_
