/*
 * Rounds the requested size, compares it with the maximum for its kind, and counts bytes only once
 * it fits.
 */
#include "manage/new_disk_plan.h"

#include "create/new_disk_layout.h"

namespace lumo {

NewDiskPlan PlanNewDisk(uint64_t sectors, bool plain, bool split) {
  NewDiskPlan plan = {0, MaxNewDiskSectors(plain, split), false, 0};
  plan.fits = RoundDiskSize(sectors, &plan.sectors) && plan.sectors <= plan.maximumSectors;
  if (plan.fits) plan.bytes = NewDiskBytes(plan.sectors, plain, split);
  return plan;
}

}  // namespace lumo
