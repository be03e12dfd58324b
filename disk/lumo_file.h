// One virtual disk: size and geometry, the lists that describe its storages,
// images and snapshots, the image objects that hold its data, and the handle
// that marks it as open. Opening, closing and transfers are implemented in
// disk/; creation (create/disk_creation.h) and the disk-information record
// (interface/disk_info.h) work on it from their own floors.
#ifndef ZARNLUMO_DISK_LUMO_FILE_H_
#define ZARNLUMO_DISK_LUMO_FILE_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ZarnLumo.h"
#include "common/dyn_array.h"
#include "common/records.h"
#include "platform/platform.h"

class CLumoFileBase;

class CLumoFile {
 public:
  // Resolves the path (a mapped network drive becomes its network name when
  // `hostContext` is null), makes it absolute and, with a size of 0, opens
  // the disk at once.
  // `uid` points at 16 bytes or is null.
  CLumoFile(const WCHAR* path, void* hostContext, uint64_t sectors, int32_t preallocate,
            int32_t split, const uint8_t* uid);
  // Resolves the path as above but opens nothing: the caller opens the disk
  // when it chooses (Open, OpenForReading).
  struct Unopened {};
  CLumoFile(const WCHAR* path, void* hostContext, Unopened);
  CLumoFile(const CLumoFile&) = delete;
  CLumoFile& operator=(const CLumoFile&) = delete;
  // Closes the disk first.
  virtual ~CLumoFile();

  // Transfers across storages; return the sectors moved.
  virtual uint32_t Read(uint64_t sector, void* buffer, uint32_t count);
  virtual uint32_t Write(uint64_t sector, const void* buffer, uint32_t count);

  // 1 when the disk is open afterwards. Tries the descriptor, then a series of
  // image files, then a lone image file; each starts from empty lists.
  int32_t Open();
  // Opens as Open does, but every file of the disk for reading alone, so that
  // other readers can open it beside this one; the disk refuses writes, and
  // keeps to reading whenever it opens again.
  int32_t OpenForReading();
  // Whether the disk's files are opened for reading alone.
  bool OpensForReading() const { return m_openForReading; }
  // Images whose header names a format extension open read-only, whatever
  // their magic, instead of being refused or having the extension dropped by
  // the first write (CLumoFileBase::AcceptExtensionsForReading). Set before
  // opening.
  void AcceptExtensions() { m_acceptExtensions = true; }
  bool AcceptsExtensions() const { return m_acceptExtensions; }
  // Whether a file of the disk's own could not be opened for writing because
  // another handle, in any process, holds it; the disk then opened read-only.
  bool HeldElsewhere() const { return m_heldElsewhere; }

  // Image files (each chain's members counted) a disk keeps open at once: a
  // split disk may have more pieces than a process may hold files. The descriptor's handle keeps
  // the whole bundle claimed while pieces beyond this are closed.
  static constexpr int32_t kOpenImageBound = 128;
  // Notes that image `index` (of m_imageList) was just used, and closes the
  // least recently used others, each flushed first, while more than
  // kOpenImageBound are open. One whose flush fails stays open.
  void KeepOpenWithinBound(int32_t index);
  // Cuts [sector, sector + count) at storage boundaries, and after at most
  // `mostPerPiece` sectors, and runs `step(image, offset, sectors)` on each
  // piece in turn, keeping the bound above. The sectors of the pieces `step`
  // took (returned true) before it refused one or the walk reached a sector
  // no storage holds. The disk must be open.
  template <typename Step>
  uint64_t EachStoragePiece(uint64_t sector, uint64_t count, uint32_t mostPerPiece, Step step);
  // Makes everything the disk wrote durable, image by image, each in the
  // order that keeps it sound at any crash (data, then the header and table
  // that point at it). The disk stays open. 1 when every image was flushed
  // (a closed disk has nothing to flush); otherwise 0 with the system's code
  // in the error cell, and what failed is tried again by the next flush or
  // the close.
  int32_t Flush();
  // Flushes, empties the lists (destroying the image objects), then closes
  // the disk's own handle. It closes all the same when the flush fails, and
  // then returns 0 with the system's code in the error cell; else 1.
  int32_t Close();
  void FreeStorageList();
  void FreeImageList();

  // The one storage lookup: index in m_imageList of the storage that holds
  // `sector`, or -1; sets the offset within it and the count of `count` that
  // fits before its end. The disk must be open; the last storage found is
  // cached, so runs within one storage cost no search.
  int32_t FindStorage(uint64_t sector, uint32_t count, uint64_t* offset, uint32_t* fits);

  // For a disk that threads share; manage/'s Disk holds the locks. Opens
  // every image and its chain and readies them for reads that change
  // nothing. True when all of them are open within kOpenImageBound: then
  // ReadShared and WriteShared may run beside each other.
  bool PrepareSharedUse();
  // Read, and Write into what is allocated, as Read and Write do but
  // changing nothing of the disk's own (no storage cache, no bound to keep).
  uint32_t ReadShared(uint64_t sector, void* buffer, uint32_t count);
  enum SharedWrite { kSharedWritten, kSharedNeedsAlone, kSharedFailed };
  // kSharedNeedsAlone: a block is to be allocated or a header changed
  // (pieces before it may be written already); Write has to run alone.
  SharedWrite WriteShared(uint64_t sector, const void* buffer, uint32_t count);

  // FindStorage's answer for the shared calls: the image, not its index,
  // found without the cache.
  CLumoFileBase* SharedPiece(uint64_t sector, uint32_t count, uint64_t* offset,
                             uint32_t* fits) const;
  // The image of the storage that holds `sector` (FindStorage's answer), or
  // null; sets the offset within it and the count of `count` that fits
  // before its end.
  CLumoFileBase* StorageImageAt(uint64_t sector, uint32_t count, uint64_t* offset, uint32_t* fits);
  // The file that `image` reads: its own, or the disk's for a lone image
  // that works through the disk's handle.
  const WCHAR* ImageFilePath(const CLumoFileBase& image) const;

  // What the tools' layer may know of the disk.
  bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
  bool IsReadOnly() const { return m_readOnly != 0 || m_openForReading; }
  // Whether the disk would refuse writes even if it had been opened for
  // them (a file it may not write, a snapshot with a child); a disk opened
  // for reading knows only what it learned without asking for write access.
  bool RefusesWritesItself() const { return m_readOnly != 0; }
  uint64_t TotalSectors() const { return m_totalSectors; }
  uint32_t LogicalSectorSize() const { return m_logicalSectorSize; }
  const WCHAR* Path() const { return m_path; }
  const WCHAR* SnapshotGuid() const { return m_snapshotGuid; }
  int32_t ImageCount() const { return m_imageList.GetCount(); }
  CLumoFileBase* ImageOf(int32_t index) const {
    CLumoFileBase* image = nullptr;
    m_imageList.GetAt(index, &image);
    return image;
  }
  const CDynArray<tag_ParallelsDiskSnapshots>& Snapshots() const { return m_snapshotList; }
  const CDynArray<tag_ParallelsDiskStorageData>& Storages() const { return m_storageList; }

  // The open strategies: non-zero when the strategy opened the disk.
  // A descriptor that another program holds makes the disk one in use:
  // OpenFromDescriptor then stores ERROR_SHARING_VIOLATION and no other
  // strategy is tried, since they would open its pieces without it.
  int32_t OpenFromDescriptor();
  int32_t OpenImageSeries();
  int32_t OpenSingleImage();
  // Copies into `guid` (64 zero-filled units) the GUID of the newest first
  // piece "<base>.0.*.hds" beside m_path.
  bool FindNewestSeries(const WCHAR* base, WCHAR* guid);
  // The base name and GUID of the series that the file name `name` opens
  // (a piece's own, or the newest beside an inner file).
  bool FindSeries(const WCHAR* name, WCHAR* base, WCHAR* guid);

  // Fields, in this order.
  uint64_t m_createdSectors;
  uint64_t m_totalSectors;
  uint32_t m_heads;
  uint32_t m_sectorsPerTrack;
  uint64_t m_cylinders;
  uint32_t m_logicalSectorSize;
  uint32_t m_physicalSectorSize;
  CDynArray<tag_ParallelsDiskSnapshots> m_snapshotList;
  CDynArray<tag_ParallelsDiskStorageData> m_storageList;
  CDynArray<CLumoFileBase*> m_imageList;
  uint16_t m_diskKind;
  HANDLE m_hFile;
  WCHAR* m_path;
  void* m_hostContext;
  int64_t m_readOnly;
  int32_t m_preallocate;
  int32_t m_split;
  uint8_t m_uid[16];
  WCHAR m_diskName[260];
  WCHAR m_snapshotGuid[64];
  uint64_t m_cachedStart;
  uint64_t m_cachedEnd;
  int32_t m_cachedIndex;

 private:
  // The last OpenFromDescriptor found the descriptor held by another program.
  bool m_descriptorInUse = false;
  bool m_openForReading = false;
  bool m_acceptExtensions = false;
  // Whether m_imageList holds its storages in ascending order without
  // overlaps, so that FindStorage may search it by halves: judged at the
  // first search after an open.
  enum StorageOrder : uint8_t { kOrderUnknown, kInOrder, kOutOfOrder };
  StorageOrder m_storageOrder = kOrderUnknown;
  // FindStorage's search, without its cache.
  int32_t SearchStorage(uint64_t sector) const;

  // Sets the fields and allocates the path buffer; the public constructor
  // delegates here, so that the destructor runs should opening throw.
  CLumoFile(void* hostContext, uint64_t sectors, int32_t preallocate, int32_t split,
            const uint8_t* uid);
  // m_path becomes the resolved path made absolute, in a buffer sized to it.
  void ResolvePath(const WCHAR* path);
  // The network name and rest of a path on a mapped drive into `resolved`
  // (kPathUnits units); empty when no mapping applies.
  void MapNetworkDrive(const WCHAR* path, WCHAR* resolved) const;
  static bool MakeAbsolute(WCHAR* resolved);
  // Empties the three lists, destroying what they own.
  void FreeLists();
  // Opens one of the disk's own files (descriptor, inner file, lone image)
  // as the disk is opened; sets m_readOnly, for good, when it may not be
  // opened for writing, also when it cannot be opened at all.
  HANDLE OpenDiskFile(const WCHAR* path);
  // Whether the last component of `path` is the descriptor's file name.
  static bool NamesDescriptor(const WCHAR* path);

  // Set by OpenImageSeries when a piece exists but cannot be opened.
  bool m_seriesRefused;
  bool m_heldElsewhere = false;
  // For each image, when it was last used (by m_useClock); the last used.
  std::vector<uint64_t> m_lastUse;
  uint64_t m_useClock = 0;
  int32_t m_lastUsed = -1;
  // Opens the images and their parents as the disk opens, as many as the
  // bound allows, so that their files are claimed before the first
  // transfer: another program cannot start writing them in between. An image that does not open is
  // left to report itself at its first use; the error cell is kept.
  void ClaimImages();
};

template <typename Step>
uint64_t CLumoFile::EachStoragePiece(uint64_t sector, uint64_t count, uint32_t mostPerPiece,
                                     Step step) {
  uint64_t walked = 0;
  while (walked < count) {
    uint64_t offset = 0;
    uint32_t fits = 0;
    const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(count - walked, mostPerPiece));
    const int32_t index = FindStorage(sector + walked, asked, &offset, &fits);
    CLumoFileBase* image = index == -1 ? nullptr : ImageOf(index);
    if (image == nullptr) return walked;
    const bool took = step(image, offset, fits);
    KeepOpenWithinBound(index);
    if (!took) return walked;
    walked += fits;
  }
  return walked;
}

#endif  // ZARNLUMO_DISK_LUMO_FILE_H_
