// A bundle's DiskDescriptor.xml made anew from its image files, when it is
// missing or cannot be read. What the images themselves say: their names
// ("<base>.<storage>.<GUID>.hds"), their kind and, for expanding ones, the
// size and block size in their headers. What they do not say is which
// snapshot is whose parent, so only a disk of one snapshot is rebuilt.
#ifndef ZARNLUMO_MANAGE_DESCRIPTOR_REBUILD_H_
#define ZARNLUMO_MANAGE_DESCRIPTOR_REBUILD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ZarnLumo.h"

namespace lumo {

// The name an unreadable descriptor is kept under beside the new one.
constexpr LumoPathChar kDescriptorBackupSuffix[] = {'.', 'b', 'a', 'd', 0};

struct RebuiltStorage {
  std::string file;  // the image file's name
  bool expanding = false;
  uint64_t sectors = 0;
  uint32_t blockSectors = 0;
};

struct DescriptorRebuild {
  std::string guid;                      // the one snapshot's GUID
  std::vector<RebuiltStorage> storages;  // in disk order
  uint64_t totalSectors = 0;
  std::string backup;              // where the unreadable descriptor was kept; empty when none
  bool madeInnerFile = false;      // the empty inner file was missing and was made
  std::vector<std::string> notes;  // what the new descriptor could not know, in words
};

// Writes a new descriptor for the bundle that `path` names (the folder or a
// file in it) from the image files found there, through ReplaceDescriptor.
// A descriptor that is still there is first copied to
// "DiskDescriptor.xml.bad" (".bad.1", ... when taken), never deleted. The
// UID is new; the sector size is taken as 512, as for a disk opened
// without a descriptor. Refused, with nothing changed, when the descriptor
// reads as a valid one, when there are no image files, when they belong to
// more than one disk or more than one snapshot (no file records which is
// the parent), when a storage's image is missing, or when a header is one
// the library would refuse. False with the reason in `*problem` (naming the
// files) and a code in the error cell.
bool RebuildDescriptor(const LumoPathChar* path, DescriptorRebuild* out, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DESCRIPTOR_REBUILD_H_
