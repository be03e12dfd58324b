#include "tools/lumo/stored_ranges.h"

#include <algorithm>

#include "common/sizes.h"

namespace lumo_cli {
namespace {

// The disk is mapped a window at a time: the map of a large disk with many
// small blocks would not fit in memory whole. A window that comes back as
// one hole doubles the next, so that a long stretch of nothing takes few
// questions; any stored data sets it back, which keeps the ranges a window
// can hold few.
constexpr uint64_t kWindowBytes = 64 * lumo::kMiB;
constexpr uint64_t kMostWindowBytes = 4 * lumo::kGiB;

}  // namespace

StoredRanges::StoredRanges(Disk& disk, uint64_t start, uint64_t count)
    : disk_(disk.Managed()),
      end_(start + count),
      firstWindow_(std::max<uint64_t>(1, kWindowBytes / disk.SectorSize())),
      mostWindow_(std::max<uint64_t>(1, kMostWindowBytes / disk.SectorSize())),
      windowSectors_(firstWindow_) {}

bool StoredRanges::MapFrom(uint64_t sector) {
  at_ = 0;
  if (!disk_->Map(sector, std::min(windowSectors_, end_ - sector), &ranges_, false).ok() ||
      ranges_.empty() || ranges_.front().start != sector) {
    return false;
  }
  // Only stored or not matters here, not which image holds what.
  size_t kept = 0;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    if (ranges_[i].allocated == ranges_[kept].allocated) {
      ranges_[kept].count += ranges_[i].count;
    } else {
      ranges_[++kept] = ranges_[i];
    }
  }
  ranges_.resize(kept + 1);
  const bool oneHole = kept == 0 && !ranges_.front().allocated;
  windowSectors_ = oneHole ? std::min(windowSectors_ * 2, mostWindow_) : firstWindow_;
  return true;
}

uint64_t StoredRanges::Next(uint64_t sector, uint64_t most, bool* stored) {
  *stored = true;
  if (disk_ == nullptr) return most;
  while (at_ < ranges_.size() && ranges_[at_].start + ranges_[at_].count <= sector) ++at_;
  if (at_ == ranges_.size() && !MapFrom(sector)) {
    disk_ = nullptr;
    return most;
  }
  *stored = ranges_[at_].allocated;
  uint64_t end = ranges_[at_].start + ranges_[at_].count;
  // A hole that reaches the window's end goes on into the windows after it,
  // so that the writer gets one hole however long it is.
  while (!*stored && at_ + 1 == ranges_.size() && end < end_ && end - sector < most) {
    if (!MapFrom(end)) {
      disk_ = nullptr;  // the hole so far stands; the rest counts as stored
      break;
    }
    if (ranges_.front().allocated) break;
    end = ranges_.front().start + ranges_.front().count;
  }
  return std::min(end - sector, most);
}

}  // namespace lumo_cli
