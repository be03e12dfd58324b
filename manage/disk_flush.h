// Making what was written to an open disk durable while the disk stays open.
#ifndef ZARNLUMO_MANAGE_DISK_FLUSH_H_
#define ZARNLUMO_MANAGE_DISK_FLUSH_H_

#include <cstdint>
#include <vector>

#include "image/image_file.h"

class CLumoFile;

namespace lumo {

// Writes back every image's changed header and table and makes all written
// data durable, keeping the disk open and claimed. False, with the failing
// image's code in the error cell, when any of it could not be written. A
// closed disk has nothing unwritten: true.
bool FlushDisk(CLumoFile& disk);

// The same flush in steps, for a disk that threads share: planned while the
// disk is held alone (a moment: the tables are copied), carried out with no
// lock held, so that reads and writes go on while the images are synced.
using DiskFlushPlan = std::vector<CLumoFileBase::WriteBackPlan>;
void PlanDiskFlush(CLumoFile& disk, DiskFlushPlan* plan);
// The plan for the images that hold [sector, sector + count) alone.
void PlanRangeFlush(CLumoFile& disk, uint64_t sector, uint64_t count, DiskFlushPlan* plan);
// Tries every image; false when one failed, `*plan` then keeping only those
// that failed, for RestoreDiskFlush.
bool CarryOutDiskFlush(DiskFlushPlan* plan);
// Marks again what the failed images' plans held, while the disk is held
// alone, so that the next flush or the close tries it again.
void RestoreDiskFlush(const DiskFlushPlan& plan);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_FLUSH_H_
