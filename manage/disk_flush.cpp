#include "manage/disk_flush.h"

#include "disk/lumo_file.h"

namespace lumo {

// The core keeps each image's order (data, then the header and table that
// point at it, then those) and tries every image even when one fails.
bool FlushDisk(CLumoFile& disk) { return disk.Flush() != 0; }

}  // namespace lumo
