// Changing a disk's size: every image that must cover the new size grows
// (or shrinks) with it, and the descriptor says the new size last, so that
// a crash at any point leaves the disk at its old size or its new one with
// every byte it had.
#ifndef ZARNLUMO_MANAGE_RESIZE_H_
#define ZARNLUMO_MANAGE_RESIZE_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace lumo {

struct ResizeRequest {
  uint64_t sectors = 0;  // the new size, rounded up as creation rounds it
  bool shrink = false;   // a smaller size is refused without it
  // Bytes the file system can still take; a resize that writes more is
  // refused before anything changes.
  uint64_t roomBytes = UINT64_MAX;
};

struct ResizeReport {
  uint64_t sectorsBefore = 0;
  uint64_t sectorsAfter = 0;
  uint64_t blocksMoved = 0;  // data blocks moved out of a growing table's way
  uint32_t piecesAdded = 0;  // storages of a split disk added
  uint32_t piecesRemoved = 0;
  uint64_t bytesWritten = 0;  // what the resize wrote or would have written
};

// Resizes the disk whose bundle holds `path` to `request.sectors`. Growing:
// every snapshot's image of the last storage grows (an expanding image's
// table, with the data blocks in its way moved to the file's end first; a
// plain image with zeros), a split disk's last piece up to the piece size,
// and new pieces follow, each with an empty image for every snapshot; then
// the descriptor takes the new size. Shrinking: refused when any image
// holds data past the new end (the message names the sectors); else the
// descriptor first, then the images. A path that opens an older snapshot,
// and a disk in use, are refused. False with a one-line reason in
// `*problem` and a code in the error cell; `*report` holds what was done.
bool ResizeDisk(const WCHAR* path, const ResizeRequest& request, ResizeReport* report,
                std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_RESIZE_H_
