#include "manage/disk_flush.h"

#include <algorithm>
#include <utility>

#include "disk/lumo_file.h"

namespace lumo {

// The core keeps each image's order (data, then the header and table that
// point at it, then those) and tries every image even when one fails.
bool FlushDisk(CLumoFile& disk) { return disk.Flush() != 0; }

void PlanDiskFlush(CLumoFile& disk, DiskFlushPlan* plan) {
  plan->clear();
  // Parents are never written, so the images the disk holds are all there is.
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    CLumoFileBase* image = disk.ImageOf(i);
    CLumoFileBase::WriteBackPlan one;
    if (image != nullptr && image->PlanWriteBack(&one)) plan->push_back(std::move(one));
  }
}

void PlanRangeFlush(CLumoFile& disk, uint64_t sector, uint64_t count, DiskFlushPlan* plan) {
  plan->clear();
  const uint64_t end = std::min(sector + count, disk.TotalSectors());
  while (sector < end) {
    uint64_t offset = 0;
    uint32_t fits = 0;
    const uint64_t left = end - sector;
    CLumoFileBase* image = disk.StorageImageAt(
        sector, static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX)), &offset, &fits);
    if (image == nullptr || fits == 0) return;
    CLumoFileBase::WriteBackPlan one;
    if (image->PlanWriteBack(&one)) plan->push_back(std::move(one));
    sector += fits;
  }
}

bool CarryOutDiskFlush(DiskFlushPlan* plan) {
  DiskFlushPlan failed;
  for (CLumoFileBase::WriteBackPlan& one : *plan) {
    if (!one.image->CarryOutWriteBack(one)) failed.push_back(std::move(one));
  }
  *plan = std::move(failed);
  return plan->empty();
}

void RestoreDiskFlush(const DiskFlushPlan& plan) {
  for (const CLumoFileBase::WriteBackPlan& one : plan) one.image->RestoreMarks(one);
}

}  // namespace lumo
