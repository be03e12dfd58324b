// The one disk an NBD server serves: opened when the server starts and held,
// claimed, until it stops. Byte ranges of any alignment become sector
// transfers through manage/'s disk handle; a sector cut by the range is
// read, patched and written back whole. Requests may come from several
// threads at once (Open and Close excepted), as the handle allows.
#ifndef ZARNLUMO_TOOLS_NBDKIT_SERVED_DISK_H_
#define ZARNLUMO_TOOLS_NBDKIT_SERVED_DISK_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manage/disk.h"

namespace lumo_nbd {

// A byte range of the disk and whether any image of the chain holds it.
struct Extent {
  uint64_t offset;
  uint64_t length;
  bool allocated;
};

class ServedDisk {
 public:
  ServedDisk() = default;
  ServedDisk(const ServedDisk&) = delete;
  ServedDisk& operator=(const ServedDisk&) = delete;
  // Closes the disk, which writes back what the images hold in memory.
  ~ServedDisk();

  // Opens the disk whose file is `path` (absolute) and every image it needs;
  // `readOnly`: every file for reading alone, so that other readers can open
  // the disk too. A failure's code is the library's (ErrnoForCode gives the
  // client's errno: EBUSY when another program holds the disk).
  lumo::Status Open(const std::string& path, bool readOnly);
  // Closes the disk; a failure when writing back failed.
  lumo::Status Close();

  uint64_t SizeInBytes() const { return size_; }
  uint32_t SectorSize() const { return sectorSize_; }
  // Whether writes would be taken (a read-only file, an image in use, or a
  // snapshot that has a child refuse them).
  bool Writable() const { return writable_; }

  lumo::Status Read(void* buffer, uint32_t count, uint64_t offset);
  // `durable`: the range is made durable before this returns (its images'
  // data synced, and their tables when they changed), without a flush of
  // the whole disk.
  lumo::Status Write(const void* buffer, uint32_t count, uint64_t offset, bool durable = false);
  // Makes all that was written durable; the disk stays open and claimed.
  lumo::Status Flush();
  // The extents that cover [offset, offset + count), in order, widened to
  // whole sectors; with `firstOnly`, at least the first of them whole, and
  // perhaps fewer after it. `*extents` keeps its room from one call to the
  // next.
  lumo::Status Map(uint32_t count, uint64_t offset, bool firstOnly, std::vector<Extent>* extents);
  // From now on Map counts a range as allocated only where one of these
  // image files holds it: a snapshot's own blocks, its change against its
  // parent. Paths as the library resolves them.
  void CountOnlyImages(const std::vector<std::string>& images);
  bool CountsOnlyOwnImages() const { return !ownImages_.empty(); }

  // Gives back the whole sectors of [offset, offset + count) as
  // lumo::Disk::Discard does; the parts of sectors at its ends stay.
  lumo::Status Trim(uint32_t count, uint64_t offset);
  // Makes [offset, offset + count) read as zeros, as lumo::Disk::Zero does;
  // a part of a sector at an end is written unless its sector reads as
  // zeros already. With `fast`, fails with kNotSupportedCode (ENOTSUP for
  // the client), changing nothing, wherever it would have to write.
  lumo::Status Zero(uint32_t count, uint64_t offset, bool mayTrim, bool fast);

 private:
  // Where a first-extent-only map begins looking.
  static constexpr uint64_t kFirstMapBytes = 4u << 20;

  lumo::Status MapWindow(uint64_t first, uint64_t count, std::vector<Extent>* extents);
  // One request of whole sectors.
  lumo::Status ReadSectors(uint64_t sector, uint32_t count, void* buffer);
  lumo::Status WriteSectors(uint64_t sector, uint32_t count, const void* data);
  // Cuts [offset, offset + count) into runs of whole sectors, each moved by
  // `whole(sector, sectors, at)`, and the parts of single sectors at its
  // ends, each by `part(sector, within, length, at)`; stops at the first
  // failure.
  template <typename Byte, typename Whole, typename Part>
  lumo::Status ForEachPiece(Byte* at, uint32_t count, uint64_t offset, Whole whole, Part part);
  // Zeros `length` bytes from byte `within` of sector `sector`.
  lumo::Status ZeroPart(uint64_t sector, uint32_t within, uint32_t length, bool fast);
  // Writes `length` bytes (zeros when `bytes` is null) at `within` of one
  // sector, keeping the rest of it.
  lumo::Status PatchSector(uint64_t sector, uint32_t within, uint32_t length, const uint8_t* bytes);

  std::string path_;
  std::unique_ptr<lumo::Disk> disk_;
  uint64_t size_ = 0;
  uint32_t sectorSize_ = 0;
  bool writable_ = false;
  std::vector<std::string> ownImages_;  // canonical
  bool IsOwnImage(const std::string& image);
  // The last image asked about, and its answer: a request meets one or two.
  std::mutex ownCache_;
  std::string lastImage_;      // guarded by ownCache_
  bool lastImageOwn_ = false;  // guarded by ownCache_
  // Two writes into parts of one sector each read and write it whole: they
  // take turns.
  std::mutex partialWrites_;
};

// The errno a client gets for a code of the error cell.
int ErrnoForCode(int32_t code);

// The system's code for memory that ran out, which the client gets as ENOMEM.
constexpr int32_t kOutOfMemoryCode = 8;

}  // namespace lumo_nbd

#endif  // ZARNLUMO_TOOLS_NBDKIT_SERVED_DISK_H_
