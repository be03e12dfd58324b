#include "manage/disk_flush.h"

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
