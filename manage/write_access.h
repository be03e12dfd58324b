// Whether an open disk takes writes, known before the first one is tried.
#ifndef ZARNLUMO_MANAGE_WRITE_ACCESS_H_
#define ZARNLUMO_MANAGE_WRITE_ACCESS_H_

#include "manage/disk.h"

class CLumoFile;

namespace lumo {

// Opens every image of the open disk, so that a missing or damaged image is
// found now rather than by a later request. False, with the image's code in
// the error cell, when one cannot be opened.
bool OpenDiskImages(CLumoFile& disk);

// Whether writes to the open disk would be taken and be safe: none of its
// files opened only for reading, no image marked in use, and the opened
// snapshot has no child (a write beneath a child would change what the
// child reads). Opens the images first; an image that cannot be opened
// counts as not writable.
bool DiskTakesWrites(CLumoFile& disk);

// Why the open disk takes no writes, judged from its images as they were
// opened (an image not open counts as one that cannot be).
WriteVerdict JudgeWriteAccess(const CLumoFile& disk);
// The same for a writer that opened the disk, asked of a disk that may have
// been opened for reading alone: what a report says of whether it takes
// writes, leaving out that one open's own choice.
WriteVerdict JudgeWriterAccess(const CLumoFile& disk);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_WRITE_ACCESS_H_
