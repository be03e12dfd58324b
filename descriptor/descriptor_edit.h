// Changing the snapshots of an existing "DiskDescriptor.xml" in its parsed
// document, so that everything else in it, elements this library does not
// know included, is printed back as it was read. No file is opened here.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_EDIT_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_EDIT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One Image element to add to a storage.
struct DescriptorImageEdit {
  std::string guid;
  int32_t type = 0;  // IMAGE_COMPRESSED or IMAGE_PLAIN
  std::string file;  // UTF-8 file name; empty: the storage gets no image
};

// Adds the snapshot `guid` as the child of `parentGuid`: a Shot at the end
// of Snapshots and, for the storage element at index i (every child element
// of StorageData counts, as the reader counts them), `images[i]` after its
// last Image. False when `text` is not a valid descriptor or `images` does
// not hold one entry per storage element.
bool AddSnapshotToDescriptor(const char* text, size_t size, const std::string& guid,
                             const std::string& parentGuid,
                             const std::vector<DescriptorImageEdit>& images, std::string* out);

// Removes the snapshot `guid`: its Shot and its Images in every storage;
// each Shot whose parent it was takes its parent instead. GUIDs compare
// without regard to case. False when `text` is not a valid descriptor,
// holds no Shot of that GUID, or more than one Shot names it as parent: the
// images of a branch would lose what they read through it.
bool RemoveSnapshotFromDescriptor(const char* text, size_t size, const std::string& guid,
                                  std::string* out);

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_EDIT_H_
