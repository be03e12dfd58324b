// Mending a disk that a check found faults in, never losing a block that
// reads: the entries reads refuse (into the metadata, past the file's end)
// cleared, a file that cuts its last block short grown, blocks that share
// space or sit off the block grid given places of their own, leaked space
// and room held past the end given back, then the Empty flag, the data
// offset and the in-use mark mended; every step made durable before the
// next relies on it.
#ifndef ZARNLUMO_MANAGE_REPAIR_H_
#define ZARNLUMO_MANAGE_REPAIR_H_

#include "manage/disk_check.h"
#include "platform/platform.h"

namespace lumo {

// Checks the disk at `path`, mends every image with a fault it can mend,
// and checks again. `out` holds the first check's problems, each marked
// repaired when the second check no longer finds it, followed by any the
// second check found anew. Nothing is changed when an image that needs
// mending cannot be opened for writing (another program has it open):
// out->report.ran is then false with the reason. Files of ours that no
// descriptor names are removed (orphan_files.h); an unfinished copy is
// removed whole and not checked again.
void RepairDisk(const WCHAR* path, DiskCheck* out);

// Mends one image through `file` (open for reading and writing). False, with
// the system's last error set, when a read, write or flush failed.
bool RepairImage(HANDLE file, const StorageImage& imageFile);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_REPAIR_H_
