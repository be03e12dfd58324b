// One image file of an open disk and, through m_parent, its snapshot chain.
#ifndef ZARNLUMO_IMAGE_IMAGE_FILE_H_
#define ZARNLUMO_IMAGE_IMAGE_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/dyn_array.h"
#include "common/record_index.h"
#include "common/records.h"
#include "image/block_table.h"
#include "platform/platform.h"

// The marker path that makes an image work through a handle lent by the disk
// object instead of opening a file by name.
extern const WCHAR kOpenFromParent[];

class CLumoFileBase {
 public:
  CLumoFileBase();
  ~CLumoFileBase();
  CLumoFileBase(const CLumoFileBase&) = delete;
  CLumoFileBase& operator=(const CLumoFileBase&) = delete;

  // Sets the image up (closed). `handle` is lent together with the path
  // kOpenFromParent, INVALID_HANDLE_VALUE otherwise; `parentGuid` may be null.
  // An image not `writable` opens its file for reading alone and is
  // read-only. The path buffer is sized to the path.
  // A path that does not fit kPathUnits units with its terminator, or a
  // parent GUID that does not fit 64 bytes, is refused rather than cut: the
  // result is 0 with ERR_OPEN_FAILED, and the image has no path or handle, so
  // it never opens.
  int32_t Setup(const WCHAR* path, uint64_t startSector, uint64_t endSector, uint32_t blockSectors,
                uint32_t sectorSize, const char* parentGuid, int64_t writable, HANDLE handle);
  // Append a copy of the record; null does nothing.
  void AddImageInfo(const tag_ParallelsDiskImageInfo* info);
  void AddSnapshot(const tag_ParallelsDiskSnapshots* snapshot);
  // Resolves parents through lists that outlive the image (the disk's, or a
  // child's) instead of copies of its own: a deep chain or many storages
  // would otherwise hold a copy of every record per image. Indexes of those
  // same lists, when given, are used instead of building new ones, so that
  // the images of a disk build each index once; null: built on first need.
  void ShareRecords(const CDynArray<tag_ParallelsDiskImageInfo>* images,
                    const CDynArray<tag_ParallelsDiskSnapshots>* snapshots,
                    std::shared_ptr<const lumo::SnapshotIndex> snapshotIndex = nullptr,
                    std::shared_ptr<const lumo::ImageIndex> imageIndex = nullptr);
  // The records in use: the shared lists when given, else the image's own.
  const CDynArray<tag_ParallelsDiskImageInfo>& ImageRecords() const;
  const CDynArray<tag_ParallelsDiskSnapshots>& SnapshotRecords() const;
  // The descriptor records the image as Plain: it is read as raw sectors
  // whatever its first bytes hold (a guest may have written a header there).
  void DeclarePlain() { m_declaredPlain = true; }
  // Opens images whose header names a format extension, with either magic,
  // as read-only: for readers that show or check the extension. Without it a
  // "WithouFreSpacExt" image with an extension is refused, and the first
  // write into a "WithoutFreeSpace" one drops the extension first. Call
  // after Setup.
  void AcceptExtensionsForReading() { m_extensionReader = true; }

  // Transfers of whole sectors, relative to the storage's first sector.
  // Both open the image first; a result short of `count` is a failure.
  uint32_t ReadBlocks(uint64_t sector, void* buffer, uint32_t count);
  uint32_t WriteBlocks(uint64_t sector, const void* buffer, uint32_t count);

  // Frees each whole block of [sector, sector + count) that this image
  // holds and no ancestor holds, so that it reads as zeros, and gives its
  // space back: the table is written and flushed first, then the block is
  // punched out of the file, or cut off where it ended the file. Blocks the
  // range cuts, blocks an ancestor holds and plain images stay as they are.
  // False, with the code in the error cell, when the image cannot be
  // opened, refuses writes, or its table could not be made durable; reads
  // then still see every block.
  bool DiscardBlocks(uint64_t sector, uint64_t count);
  // Makes [sector, sector + count) read as zeros: with `mayTrim` first by
  // DiscardBlocks; then zeros are written where this image or an ancestor
  // holds data, and nothing where the chain reads zeros anyway. Returns the
  // sectors done, as WriteBlocks does.
  uint32_t ZeroBlocks(uint64_t sector, uint32_t count, bool mayTrim);
  // Whether ZeroBlocks would write data there, rather than only free blocks
  // or find them reading zeros; true also when it cannot tell.
  bool ZeroWrites(uint64_t sector, uint64_t count, bool mayTrim);

  // Opens the file (if not open) and reads the header and, for an expanding
  // image, the table; resolves the parent. True when open. A chain that
  // returns to a snapshot already on it, or holds more than kMaxChainDepth
  // ancestors, is refused. A table that names blocks inside the header and
  // table, past the end of the file, or sharing bytes makes the image
  // read-only.
  bool Open();
  // Creates and sets up (does not open) the parent image.
  bool OpenParent();
  // Makes what this image wrote durable: its data first, then the dirty
  // header and table, written and flushed in turn. True when all of it is
  // (also when nothing was changed); otherwise the system's code is in the
  // error cell and the changes stay marked for the next try.
  bool Flush();
  // Flushes and closes this image and each open ancestor.
  void CloseChain();

  // For a disk that threads share. Calls that change the image (opening,
  // allocating, PlanWriteBack) run alone; ReadBlocks, WriteAllocated and
  // CarryOutWriteBack may run beside each other and beside one another.

  // Opens the chain and builds what reads would otherwise build on the
  // way, so that reads change nothing. True when the whole chain is open.
  bool PrepareSharedUse();
  enum SharedWrite { kWritten, kNeedsAllocation, kWriteFailed };
  // Writes into blocks already allocated (any sector of a plain image).
  // kNeedsAllocation, with nothing written, when a block is not allocated
  // yet or the write would change the header: WriteBlocks then has to run
  // alone. kWriteFailed with the code in the error cell.
  SharedWrite WriteAllocated(uint64_t sector, const void* buffer, uint32_t count);
  // What a flush has to write, taken in one moment: the header and table as
  // they were, and the order in which it was taken.
  struct WriteBackPlan {
    CLumoFileBase* image = nullptr;
    uint64_t generation = 0;
    bool data = false;
    bool header = false;
    bool table = false;
    uint8_t headerBytes[64] = {};
    std::vector<uint32_t> entries;
  };
  // Takes the plan and clears the marks of what it holds. False when the
  // image is not one that flushes (closed, read-only).
  bool PlanWriteBack(WriteBackPlan* plan);
  // Makes the data durable, then writes and flushes the plan's header and
  // table unless a newer table is already written. The error cell says why
  // it failed.
  bool CarryOutWriteBack(const WriteBackPlan& plan);
  // Marks again what a plan that failed held.
  void RestoreMarks(const WriteBackPlan& plan);

  // Open: the header was read through the handle since the last close. A
  // lent handle stays valid while the image is closed, so the handle alone
  // does not say.
  bool IsOpen() const;

  // Where a piece of the storage's sectors lies as reads see it: in which
  // image of the chain and where in its file, or nowhere (zeros).
  struct Location {
    CLumoFileBase* image;  // null: the piece reads as zeros
    uint64_t place;        // byte offset in the image's file
    uint32_t sectors;
  };
  enum LocateResult { kLocated, kBeyondTable, kUnreadable };
  // Which image holds the first sectors of the `left` from `sector`: no more
  // than one block of any image on the way. kBeyondTable when the block lies
  // beyond this image's table; kUnreadable when reads of it fail (an
  // ancestor that cannot be opened, an entry reads refuse). Opens the chain
  // as far as it looks. Reads, writes and every tool ask this one question.
  LocateResult Locate(uint64_t sector, uint32_t left, Location* location);
  // How many of the `left` sectors from `sector` on no image of the chain
  // stores, so that Locate finds each of them reading as zeros: 0 when the
  // first is stored, or Locate would not find it. Reaches across any number
  // of blocks by scanning the tables, so that the map of a large empty
  // stretch costs no walk per block.
  uint64_t UnstoredSectors(uint64_t sector, uint64_t left);

  // What callers outside the image may know of it.
  uint64_t StartSector() const { return m_startSector; }
  uint64_t EndSector() const { return m_endSector; }
  uint32_t BlockSectors() const { return m_blockSectors; }
  uint32_t SectorSize() const { return m_sectorSize; }
  // The file's path, or kOpenFromParent when the disk lent its handle.
  const WCHAR* Path() const { return m_path; }
  bool UsesLentHandle() const { return IsLent(); }
  // Valid once open.
  bool IsExpanding() const { return m_imageType == IMAGE_COMPRESSED; }
  bool IsReadOnly() const { return m_readOnly != 0; }
  bool InUse() const;
  // Read-only only because it was opened for reading.
  bool ReadOnlyByChoice() const { return m_readOnly != 0 && m_readOnlyCause == kNotWritable; }
  // The image could take writes but another program holds its file.
  bool HeldElsewhere() const { return m_readOnly != 0 && m_readOnlyCause == kHeldElsewhere; }
  // The last open refused the file: its name is a link out of its folder.
  bool LeadsOutOfFolder() const { return m_leadsOutOfFolder; }
  // Why the image refuses writes, as words that follow "the image file X";
  // empty when it takes them.
  const char* ReadOnlyReason() const;
  // The system's code that refused the file to a write open (a sharing
  // violation, a denied access); 0 when the open for writing was not refused.
  uint32_t WriteRefusal() const { return m_writeRefusal; }
  bool HasDamagedTable() const { return m_readOnlyCause == kDamagedTable; }
  // Read-only because its header names a format extension this library does
  // not keep (opened with AcceptExtensionsForReading), or one with a feature
  // that forbids changing the file.
  bool HeldByExtension() const {
    return m_readOnlyCause == kCarriesExtension || m_readOnlyCause == kNecessaryFeature;
  }
  CLumoFileBase* Parent() const { return m_parent; }
  // The table of an open expanding image, as loaded and judged.
  const lumo::BlockTable& Table() const { return m_table; }

  static constexpr uint32_t kMaxChainDepth = 1024;

  // Fields, in this order.
  uint32_t m_batUnit;
  CLumoFileBase* m_parent;
  HANDLE m_hFile;
  WCHAR* m_path;
  char m_parentGuid[64];
  int32_t m_imageType;
  uint64_t m_startSector;
  uint64_t m_endSector;
  uint32_t m_blockSectors;
  uint32_t m_sectorSize;
  int64_t m_readOnly;
  int64_t m_writable;
  uint8_t m_header[64];
  // The table of an open expanding image (empty otherwise), with the state
  // of every entry.
  lumo::BlockTable m_table;
  uint32_t m_batDirty;
  uint32_t m_headerDirty;
  CDynArray<tag_ParallelsDiskImageInfo> m_imageInfoList;
  CDynArray<tag_ParallelsDiskSnapshots> m_snapshotList;
  // Ancestors between this image and the one the disk holds (0 for that
  // one): only the image at the bottom checks the chain as a whole.
  uint32_t m_depth;
  const CDynArray<tag_ParallelsDiskImageInfo>* m_sharedImages;
  const CDynArray<tag_ParallelsDiskSnapshots>* m_sharedSnapshots;
  // Lookups on the records in use, shared with the parent like the records;
  // null until first needed, and again whenever the records in use change.
  std::shared_ptr<const lumo::SnapshotIndex> m_snapshotIndex;
  std::shared_ptr<const lumo::ImageIndex> m_imageIndex;
  bool m_declaredPlain;
  // Why the image is read-only, when it is.
  enum ReadOnlyCause {
    kWritable,
    kFileReadOnly,
    kMarkedInUse,
    kDamagedTable,
    kNotWritable,
    kHeldElsewhere,     // another handle, in any process, holds the file
    kCarriesExtension,  // names a format extension and was opened to read it
    kNecessaryFeature,  // its extension has a feature that forbids changes
  };
  ReadOnlyCause m_readOnlyCause;
  // Why the last open could not get write access (the system's code), or 0.
  uint32_t m_writeRefusal;
  // The last open found the file's name leading out of its folder (a link)
  // and refused it.
  bool m_leadsOutOfFolder;
  // How far the file's growth is reserved (0: nothing asked yet; UINT64_MAX:
  // the file system cannot reserve).
  uint64_t m_reservedEnd;
  // The file's end after the last block this image appended since it opened.
  uint64_t m_grownEnd;
  // A block's worth of bytes for filling a partial block, kept between
  // writes.
  std::unique_ptr<uint8_t[]> m_blockBuffer;
  size_t m_blockBufferBytes;
  // Once a read has opened the whole chain: the ancestors, nearest first,
  // and for each block this image does not hold, which of them does (an
  // index into m_chain plus one), found when first read.
  std::vector<CLumoFileBase*> m_chain;
  // Filled in by reads that may run at once: each entry is found the same
  // by any of them.
  std::unique_ptr<std::atomic<uint16_t>[]> m_owners;
  bool m_ownersRefused;  // tried, and the chain is left to the walk
  // Sectors were written since the last flush (set by writers that may run
  // at once).
  std::atomic<uint32_t> m_dataDirty;
  // Since the last checkpoint: bytes of new blocks, and when it was.
  uint64_t m_newBytes;
  uint64_t m_checkpointMs;  // steady clock
  bool m_extensionReader;
  // What the first write does to the format extension the header names
  // before any data: nothing, drop it, or put back only the features that
  // must be carried along (m_extensionKeep, at m_extensionPlace).
  enum ExtensionAction : uint8_t { kExtensionSettled, kExtensionDrop, kExtensionRewrite };
  ExtensionAction m_extensionAction;
  uint64_t m_extensionPlace;
  std::vector<uint8_t> m_extensionKeep;
  // Write-backs of the header and table are numbered as they are taken;
  // the file holds the header and the table of the numbers below, and an
  // older one is not written over them.
  std::mutex m_writeBackMutex;
  uint64_t m_plannedGeneration;
  uint64_t m_writtenHeader;  // guarded by m_writeBackMutex
  uint64_t m_writtenTable;   // guarded by m_writeBackMutex

 private:
  bool IsLent() const;
  bool OpenOwnedFile();
  bool ReadHeaderAndTable();
  // Judges the format extension of an image just opened: what the first
  // write must do to it, or that the image is only read. False when it
  // cannot be read.
  bool JudgeExtension(const uint8_t header[64]);
  // Before the first data of a write: no bitmap may stay valid over data it
  // has not seen. The header (and a kept extension) are rewritten and made
  // durable. False with ERR_WRITE_FAILED when that fails.
  bool SettleExtensionBeforeWrite();
  // Flush's writes and flushes, in their order; false at the first failure.
  bool WriteBack();
  // Makes the data durable, then writes `header` and `entries` (either may
  // be null) of write-back `generation`, each unless the file holds a newer
  // one.
  bool WriteBackGeneration(uint64_t generation, const uint8_t* header, const uint32_t* entries);
  // Whether a write would change the header first (the write must run alone).
  bool HeaderChangesOnWrite() const;

  // Snapshot chain (snapshot_chain.cpp).
  bool HasParent() const;
  bool ChainIsSound();
  // The record of the parent snapshot among the image records.
  bool FindParentRecord(tag_ParallelsDiskImageInfo* info);
  // The indexes of the records in use, built when first asked for.
  const lumo::SnapshotIndex& SnapshotLookup();
  const lumo::ImageIndex& ImageLookup();
  // The parent's path: the record's file name beside this image; null when
  // the name is not a plain file name or the path would not fit.
  std::unique_ptr<WCHAR[]> ParentPath(const tag_ParallelsDiskImageInfo& info) const;
  void CloseOne();

  // Block I/O helpers (block_io.cpp).
  // The part of a request from `sector`, with `left` sectors to go, that
  // lies in one block.
  struct Chunk {
    uint64_t block;
    uint32_t offset;  // sectors into the block
    uint32_t sectors;
    size_t bytes;
  };
  Chunk ChunkAt(uint64_t sector, uint32_t left) const;
  uint32_t BatEntry(uint64_t block) const;
  uint32_t BatEntries() const;
  // Whether every block of this image covering the sector range is unallocated.
  bool RangeUnallocated(uint64_t sector, uint64_t count);
  // Whether every ancestor reads the sector range as zeros by not holding it.
  bool AncestorsReadZeros(uint64_t sector, uint64_t count);
  // Appends block `block` holding `chunk` at `offset` sectors; false when
  // it could not be placed (the entry stays 0).
  bool AllocateBlock(uint64_t block, uint32_t offset, const uint8_t* chunk, uint32_t n);
  // Writes `n` sectors at `offset` sectors into a new block at byte `place`
  // that no ancestor holds, and makes the file reach the block's end.
  bool WriteIntoFreshBlock(uint64_t place, uint32_t offset, const uint8_t* chunk, uint32_t n);

  bool ReadSource(const Location& source, uint8_t* at);
  // Sets up m_owners when every ancestor is open and shares this image's
  // block size.
  void BuildOwnerMap();
  static constexpr uint16_t kOwnerUnknown = 0;
  static constexpr uint16_t kOwnerZeros = 0xFFFF;
  // The source of block `block` of this image, which does not hold it, from
  // m_owners; false when the walk has to say.
  bool SourceFromOwners(uint64_t sector, uint64_t block, uint32_t offset, uint32_t n,
                        Location* location);
  // Whether `next` lies right after `run`, so one read takes both.
  bool Continues(const Location& run, const Location& next) const;
  // Whether an all-zero chunk into an unallocated block is left unwritten.
  bool SkipsZeros(const Chunk& chunk, const uint8_t* at);
  // Writes from `first` on into allocated blocks that follow each other in
  // the file; the sectors written, 0 on failure.
  uint32_t WriteInPlace(const Chunk& first, const uint8_t* at, uint32_t left);
  // Appends whole new blocks from block `first` on, as many as follow each
  // other in the request; the sectors stored, 0 on failure.
  uint32_t AppendBlocks(uint64_t first, const uint8_t* at, uint32_t left);
  // The entry of the next new block, with room for `blocks` of them.
  bool NextBlockPlace(uint32_t blocks, uint64_t* entry);
  // Asks the file system to hold room for the file to reach `end`.
  void ReserveGrowth(uint64_t end);
  // Gives back what was reserved past the file's end.
  void ReleaseReservation();
  // Discards (block_discard.cpp).
  // Whether block `block` is held here and by no ancestor: freeing it then
  // leaves it reading as zeros.
  bool Discardable(uint64_t block);
  // Gives back the space of blocks at byte `places`, which the durable
  // table no longer names.
  void GiveBack(const std::vector<uint64_t>& places);

  // After enough new blocks or time, makes them and the table durable, so
  // that a long import killed part way keeps what it finished.
  void Checkpoint(uint64_t newBytes);
};

#endif  // ZARNLUMO_IMAGE_IMAGE_FILE_H_
