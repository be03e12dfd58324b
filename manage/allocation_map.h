// Which image file, through the snapshot chain, holds each range of a
// disk's sectors: what a server needs to answer block-status queries and a
// person to see where the data lives. Manage-internal: hosts map through
// manage/disk.h.
#ifndef ZARNLUMO_MANAGE_ALLOCATION_MAP_H_
#define ZARNLUMO_MANAGE_ALLOCATION_MAP_H_

#include <cstdint>
#include <vector>

#include "disk/lumo_file.h"
#include "manage/mapped_range.h"

namespace lumo {

// The disk's sectors [first, first+count) in order, adjacent ranges of the
// same kind merged (allocated ranges merge only when contiguous in one
// file). An unallocated range reads as zeros. False, with the error cell
// set, when the disk cannot be opened, an image's table cannot be read, or
// reads of the range would fail (a block past an image's table, sectors no
// storage holds). Without `withPaths` the ranges name no image: what a
// server answering block-status queries needs, and then nothing is
// allocated once `out` has room.
bool MapDisk(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
             bool withPaths = true);

// The same beside other threads' reads and writes, on a disk readied for
// them (CLumoFile::PrepareSharedUse); changes nothing of the disk.
bool MapSharedDisk(CLumoFile& disk, uint64_t first, uint64_t count, std::vector<MappedRange>* out,
                   bool withPaths = true);

// The same for the whole disk at `path`, opened for reading only; `*sectors`
// becomes its size.
bool MapDiskFile(const WCHAR* path, std::vector<MappedRange>* out, uint64_t* sectors);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_ALLOCATION_MAP_H_
