// The disk-information record that the host's GetDiskInfo slot fills from a
// disk object.
#ifndef ZARNLUMO_INTERFACE_DISK_INFO_H_
#define ZARNLUMO_INTERFACE_DISK_INFO_H_

#include <cstdint>

#include "ZarnLumo.h"
#include "disk/lumo_file.h"

namespace lumo {

// Fills `info` from the disk's fields and lists, as the last open left
// them; 1, or 0 for a null pointer.
int32_t GetDiskInfo(const CLumoFile& disk, IODiskInfo* info);

// The image kind of snapshot `guid` in the disk's first storage, plus the
// split and child-snapshot flags; 0 when no image of it is there.
uint16_t GetSnapshotFlags(const CLumoFile& disk, const WCHAR* guid);

}  // namespace lumo

#endif  // ZARNLUMO_INTERFACE_DISK_INFO_H_
