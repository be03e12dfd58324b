// What creating a disk would take, worked out before anything is made: the
// size creation rounds to, the largest disk of its kind, and the bytes it
// writes. For hosts that check the file system's room first.
#ifndef ZARNLUMO_MANAGE_NEW_DISK_PLAN_H_
#define ZARNLUMO_MANAGE_NEW_DISK_PLAN_H_

#include <cstdint>

namespace lumo {

struct NewDiskPlan {
  uint64_t sectors;         // the requested size rounded up as creation rounds it
  uint64_t maximumSectors;  // the largest disk of this kind creation makes
  bool fits;                // creation accepts the size
  uint64_t bytes;           // what creation writes; 0 when it does not fit
};

NewDiskPlan PlanNewDisk(uint64_t sectors, bool plain, bool split);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_NEW_DISK_PLAN_H_
