// Names and limits of the "DiskDescriptor.xml" document, shared by its
// reader and writer. GUID constants live in common/guid.h.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_FORMAT_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_FORMAT_H_

#include <cstddef>

#include "platform/platform.h"

namespace lumo {

// Element names, matched exactly with regard to case (except kImage).
namespace xml {
constexpr char kRoot[] = "Parallels_disk_image";
constexpr char kVersionAttribute[] = "Version";
constexpr char kVersionValue[] = "1.0";
constexpr char kDiskParameters[] = "Disk_Parameters";
constexpr char kDiskSize[] = "Disk_size";
constexpr char kCylinders[] = "Cylinders";
constexpr char kPhysicalSectorSize[] = "PhysicalSectorSize";
constexpr char kLogicSectorSize[] = "LogicSectorSize";
constexpr char kHeads[] = "Heads";
constexpr char kSectors[] = "Sectors";
constexpr char kPadding[] = "Padding";
constexpr char kEncryption[] = "Encryption";
constexpr char kEngine[] = "Engine";
constexpr char kData[] = "Data";
constexpr char kUid[] = "UID";
constexpr char kName[] = "Name";
constexpr char kMiscellaneous[] = "Miscellaneous";
constexpr char kSuspendState[] = "SuspendState";
constexpr char kStorageData[] = "StorageData";
constexpr char kStorage[] = "Storage";
constexpr char kStart[] = "Start";
constexpr char kEnd[] = "End";
constexpr char kBlocksize[] = "Blocksize";
constexpr char kImage[] = "Image";  // matched without regard to case
constexpr char kGuid[] = "GUID";
constexpr char kType[] = "Type";
constexpr char kFile[] = "File";
constexpr char kSnapshots[] = "Snapshots";
constexpr char kShot[] = "Shot";
constexpr char kParentGuid[] = "ParentGUID";

// Texts of Type.
constexpr char kTypeCompressed[] = "Compressed";
constexpr char kTypePlain[] = "Plain";
}  // namespace xml

// Bytes of the working buffer for one Type text, terminator included.
constexpr size_t kTypeTextBytes = 64;
// Bytes of the working buffer for the Name text, terminator included.
constexpr size_t kNameTextBytes = 260;
}  // namespace lumo

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_FORMAT_H_
