// The geometry and units a disk has when nothing says otherwise, and the
// bits of the disk kind. Every open strategy, creation and the
// disk-information record take them from here.
#ifndef ZARNLUMO_COMMON_DISK_GEOMETRY_H_
#define ZARNLUMO_COMMON_DISK_GEOMETRY_H_

#include <cstdint>

namespace lumo {

// The sector size of every disk of this format in practice; also what a
// descriptor without a usable LogicSectorSize is read as.
constexpr uint32_t kDefaultSectorSize = 512;
constexpr uint32_t kDefaultHeads = 16;
constexpr uint32_t kDefaultSectorsPerTrack = 63;
// 1 MiB of 512-byte sectors: the block size of images without a descriptor
// and of new images.
constexpr uint32_t kDefaultBlockSectors = 2048;

// New disks describe their cylinders with 63 sectors per track when `wide`
// (a plain disk in the descriptor, a split piece in an image header) and 32
// otherwise.
constexpr uint32_t SectorsPerTrackFor(bool wide) { return wide ? 63 : 32; }
// The cylinders a new disk or piece of `sectors` describes, with those
// sectors per track and the default heads.
constexpr uint32_t CylindersFor(uint64_t sectors, bool wide) {
  return static_cast<uint32_t>(sectors / kDefaultHeads / SectorsPerTrackFor(wide));
}

// Added to a disk's kind (IMAGE_PLAIN or IMAGE_COMPRESSED) when it was opened
// from a series of more than one piece.
constexpr uint16_t kDiskKindSplit = 256;

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_DISK_GEOMETRY_H_
