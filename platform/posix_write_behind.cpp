// Write-behind: what a handle wrote starts on its way to the disk early.
#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "platform/posix_internal.h"

namespace lumo_posix {

namespace {

// On ext4, steps of 8 to 32 MiB timed alike and left the flush of a GiB a
// few ms; 64 MiB was slower.
constexpr uint64_t kWriteBehindStep = 16ull << 20;
// How much longer than what was written a stretch may be to be started.
constexpr uint64_t kDenseSpan = 4;

}  // namespace

// As the system's lazy writer does with its cache, what a handle wrote starts
// on its way to the disk once there is enough of it: a flush then finds
// little left to write. Only started, not waited for; a failure shows at the
// flush.
void WriteBehind(FileObject* file, uint64_t at, size_t bytes) {
  uint64_t from = 0;
  uint64_t to = 0;
  {
    std::lock_guard<std::mutex> lock(file->behindMutex);
    file->behindFrom = std::min(file->behindFrom, at);
    file->behindTo = std::max(file->behindTo, at + bytes);
    file->behindBytes += bytes;
    if (file->behindBytes < kWriteBehindStep) return;
    from = file->behindFrom;
    to = file->behindTo;
    const uint64_t written = file->behindBytes;
    file->behindBytes = 0;
    file->behindFrom = UINT64_MAX;
    file->behindTo = 0;
    // Scattered writes are left to the flush: starting a stretch mostly of
    // clean pages blocks on the device queue for little gain, and a page
    // written again soon would go out twice.
    if (to - from > kDenseSpan * written) return;
  }
  // Outside the lock: the other writers through the handle need not wait.
  sync_file_range(file->fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                  SYNC_FILE_RANGE_WRITE);
}

}  // namespace lumo_posix
