// ReadBlocks and WriteBlocks: whole-sector transfers of one image, through
// its table and down its snapshot chain.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/all_zero.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/rounding.h"
#include "image/image_file.h"
#include "image/image_format.h"

namespace {

// Where a plain request of `count` sectors from `sector` starts in the file,
// and its byte size. False when either does not fit: one transfer moves less
// than 4 GiB, and a storage declared far larger than its file must not wrap
// round onto the file's first sectors.
bool PlainRequest(uint64_t sector, uint32_t count, uint32_t sectorSize, uint64_t* place,
                  uint32_t* bytes) {
  const uint64_t requestBytes = static_cast<uint64_t>(count) * sectorSize;
  if (requestBytes > 0xFFFFFFFFull || sectorSize == 0 ||
      sector > static_cast<uint64_t>(INT64_MAX) / sectorSize) {
    return false;
  }
  *place = sector * sectorSize;
  *bytes = static_cast<uint32_t>(requestBytes);
  return true;
}

// A plain image holds every sector: `n` of them from `sector` lie where the
// request says.
bool PlainSource(CLumoFileBase* image, uint64_t sector, uint32_t n, uint32_t sectorSize,
                 CLumoFileBase::Location* location) {
  uint32_t bytes = 0;
  if (!PlainRequest(sector, n, sectorSize, &location->place, &bytes)) return false;
  location->image = image;
  location->sectors = n;
  return true;
}

// A long import makes what it wrote durable at least this often: every so
// many bytes of new blocks, or after so long.
constexpr uint64_t kCheckpointBytes = 256ull << 20;
constexpr uint64_t kCheckpointMs = 5000;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// An expanding image's growth is reserved this far ahead at least, and an
// eighth of what it already holds at most: a file system then lays the
// blocks out in a few large extents instead of finding room for each.
constexpr uint64_t kMinReserve = 64ull << 20;

// A run of blocks is moved in one transfer up to this size.
constexpr uint64_t kMaxRunBytes = 1ull << 30;

}  // namespace

CLumoFileBase::Chunk CLumoFileBase::ChunkAt(uint64_t sector, uint32_t left) const {
  Chunk chunk;
  chunk.block = sector / m_blockSectors;
  chunk.offset = static_cast<uint32_t>(sector % m_blockSectors);
  chunk.sectors = std::min(left, m_blockSectors - chunk.offset);
  chunk.bytes = static_cast<size_t>(chunk.sectors) * m_sectorSize;
  return chunk;
}

uint32_t CLumoFileBase::BatEntry(uint64_t block) const { return m_table.entries[block]; }

uint32_t CLumoFileBase::BatEntries() const {
  return lumo::LoadLe32(m_header + lumo::kOffBatEntries);
}

// The chain is walked with a loop over the tables rather than by asking each
// parent in turn, so that a block only the base holds costs one table look-up
// per level and one read, however deep the chain.
CLumoFileBase::LocateResult CLumoFileBase::Locate(uint64_t sector, uint32_t left,
                                                  Location* location) {
  if (!Open()) return kUnreadable;
  uint32_t n = left;
  // Images of one chain mostly share a block size: the block is worked out
  // again only where it changes.
  uint32_t blockSectors = 0;
  uint64_t block = 0;
  uint32_t offset = 0;
  for (CLumoFileBase* image = this;; image = image->m_parent) {
    if (image != this) {
      if (!image->Open()) return kUnreadable;
      // The whole chain is open now: later reads may look their blocks up.
      if (image->m_parent == nullptr && m_owners == nullptr) BuildOwnerMap();
    }
    if (image->m_imageType == IMAGE_PLAIN) {
      return PlainSource(image, sector, n, m_sectorSize, location) ? kLocated : kUnreadable;
    }
    if (image->m_blockSectors != blockSectors) {
      blockSectors = image->m_blockSectors;
      block = sector / blockSectors;
      offset = static_cast<uint32_t>(sector % blockSectors);
    }
    n = std::min(n, image->m_blockSectors - offset);
    if (block >= image->BatEntries() && image == this) return kBeyondTable;
    // An older image that stops short of a disk grown since holds nothing
    // there: what lies below it, or zeros, shows through.
    const uint32_t entry = block < image->BatEntries() ? image->BatEntry(block) : 0;
    if (image == this && entry == 0 && m_owners != nullptr &&
        SourceFromOwners(sector, block, offset, n, location)) {
      return kLocated;
    }
    // The empty mark hides no block: a peer that writes into a new image may
    // leave it set, and its data must still read back.
    if (entry != 0) {
      uint64_t place = 0;
      if (!image->m_table.ReadPlace(block, offset, m_sectorSize, &n, &place)) return kUnreadable;
      *location = {image, place, n};
      return kLocated;
    }
    if (image->m_parent == nullptr) {
      *location = {nullptr, 0, n};
      return kLocated;
    }
  }
}

uint64_t CLumoFileBase::UnstoredSectors(uint64_t sector, uint64_t left) {
  uint64_t end = sector + left;
  for (CLumoFileBase* image = this; image != nullptr && end > sector; image = image->m_parent) {
    // A plain image holds every sector; one that does not open fails reads.
    if (!image->Open() || image->m_imageType == IMAGE_PLAIN) return 0;
    const uint64_t blockSectors = image->m_blockSectors;
    const uint64_t first = sector / blockSectors;
    const uint64_t wanted = lumo::DivRoundUp(end, blockSectors);
    const uint64_t last = std::min<uint64_t>(wanted, image->BatEntries());
    if (image == this) {
      // The hole stops where this image's own table does: past it Locate fails.
      if (first >= last) return 0;
      end = std::min(end, last * blockSectors);
    }
    // An older image's table that stops short holds nothing past its end.
    const uint64_t stored = first < last ? image->m_table.NextAllocated(first, last) : last;
    if (stored < last) end = std::min(end, stored * blockSectors);
  }
  return end > sector ? end - sector : 0;
}

void CLumoFileBase::BuildOwnerMap() {
  if (m_ownersRefused) return;
  m_ownersRefused = true;
  std::vector<CLumoFileBase*> chain;
  for (CLumoFileBase* image = m_parent; image != nullptr; image = image->m_parent) {
    // Parents with other block sizes are left to the walk.
    if (!image->IsOpen() ||
        (image->m_imageType != IMAGE_PLAIN && image->m_blockSectors != m_blockSectors)) {
      return;
    }
    chain.push_back(image);
  }
  if (chain.size() >= kOwnerZeros) return;
  m_owners.reset(new std::atomic<uint16_t>[BatEntries()]());
  m_chain = std::move(chain);
}

// An ancestor's table and flags do not change while the chain is open: it is
// only read. So which of them holds a block is worked out once.
bool CLumoFileBase::SourceFromOwners(uint64_t sector, uint64_t block, uint32_t offset, uint32_t n,
                                     Location* location) {
  uint16_t owner = m_owners[block].load(std::memory_order_relaxed);
  if (owner == kOwnerUnknown) {
    owner = kOwnerZeros;
    for (size_t i = 0; i < m_chain.size(); ++i) {
      const CLumoFileBase* image = m_chain[i];
      if (image->m_imageType == IMAGE_PLAIN) {
        owner = static_cast<uint16_t>(i + 1);
        break;
      }
      // Past an older image's table it holds nothing.
      if (block >= image->BatEntries()) continue;
      if (image->BatEntry(block) != 0) {
        owner = static_cast<uint16_t>(i + 1);
        break;
      }
    }
    m_owners[block].store(owner, std::memory_order_relaxed);
  }
  if (owner == kOwnerZeros) {
    *location = {nullptr, 0, n};
    return true;
  }
  CLumoFileBase* image = m_chain[owner - 1];
  if (image->m_imageType == IMAGE_PLAIN) {
    return PlainSource(image, sector, n, m_sectorSize, location);
  }
  uint64_t place = 0;
  // A refused entry: the walk says so.
  if (!image->m_table.ReadPlace(block, offset, m_sectorSize, &n, &place)) return false;
  *location = {image, place, n};
  return true;
}

bool CLumoFileBase::ReadSource(const Location& source, uint8_t* at) {
  const uint64_t bytes = static_cast<uint64_t>(source.sectors) * m_sectorSize;
  if (source.image == nullptr) {
    std::memset(at, 0, static_cast<size_t>(bytes));
    return true;
  }
  return lumo::ReadAt(source.image->m_hFile, source.place, at, static_cast<uint32_t>(bytes));
}

uint32_t CLumoFileBase::ReadBlocks(uint64_t sector, void* buffer, uint32_t count) {
  if (!Open()) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (m_imageType == IMAGE_PLAIN) {
    uint64_t place = 0;
    uint32_t bytes = 0;
    if (!PlainRequest(sector, count, m_sectorSize, &place, &bytes) ||
        !lumo::ReadAt(m_hFile, place, out, bytes)) {
      lumo::StoreError(ERR_READ_FAILED);
      return 0;
    }
    return count;
  }

  // Pieces that come from one file and follow each other in it are read
  // together: `run` is read once the next piece does not continue it.
  uint32_t done = 0;  // sectors delivered, before `run`
  Location run = {nullptr, 0, 0};
  LocateResult found = kLocated;
  while (done + run.sectors < count) {
    Location next;
    found = Locate(sector + done + run.sectors, count - done - run.sectors, &next);
    if (found != kLocated) break;
    if (Continues(run, next)) {
      run.sectors += next.sectors;
      continue;
    }
    if (!ReadSource(run, out + static_cast<size_t>(done) * m_sectorSize)) {
      lumo::StoreError(ERR_READ_FAILED);
      return done;
    }
    done += run.sectors;
    run = next;
  }
  if (!ReadSource(run, out + static_cast<size_t>(done) * m_sectorSize)) {
    lumo::StoreError(ERR_READ_FAILED);
    return done;
  }
  done += run.sectors;
  if (found == kUnreadable) lumo::StoreError(ERR_READ_FAILED);
  return done;
}

bool CLumoFileBase::Continues(const Location& run, const Location& next) const {
  if (run.sectors == 0 || next.image != run.image) return false;
  if (next.image == nullptr) return true;
  const uint64_t runBytes = static_cast<uint64_t>(run.sectors) * m_sectorSize;
  const uint64_t nextBytes = static_cast<uint64_t>(next.sectors) * m_sectorSize;
  return next.place == run.place + runBytes && runBytes + nextBytes <= kMaxRunBytes;
}

uint32_t CLumoFileBase::WriteBlocks(uint64_t sector, const void* buffer, uint32_t count) {
  if (!Open()) return 0;
  if (m_readOnly) {
    lumo::StoreError(ERR_READ_ONLY);
    return 0;
  }
  if (!SettleExtensionBeforeWrite()) return 0;
  m_dataDirty = 1;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (m_imageType == IMAGE_PLAIN) {
    uint64_t place = 0;
    uint32_t bytes = 0;
    if (!PlainRequest(sector, count, m_sectorSize, &place, &bytes) ||
        !lumo::WriteAt(m_hFile, place, in, bytes)) {
      lumo::StoreError(ERR_WRITE_FAILED);
      return 0;
    }
    return count;
  }

  if (HeaderChangesOnWrite()) {
    const uint32_t flags = lumo::LoadLe32(m_header + lumo::kOffFlags);
    lumo::StoreLe32(m_header + lumo::kOffFlags, flags & ~lumo::HEADER_FLAG_EMPTY);
    m_headerDirty = 1;
  }
  const uint32_t entries = BatEntries();
  uint32_t done = 0;
  while (done < count) {
    const Chunk chunk = ChunkAt(sector + done, count - done);
    if (chunk.block >= entries) return done;
    const uint8_t* at = in + static_cast<size_t>(done) * m_sectorSize;
    uint32_t stored = 0;
    if (BatEntry(chunk.block) != 0) {
      stored = WriteInPlace(chunk, at, count - done);
    } else if (SkipsZeros(chunk, at)) {
      stored = chunk.sectors;
    } else if (chunk.sectors == m_blockSectors) {
      stored = AppendBlocks(chunk.block, at, count - done);
    } else if (AllocateBlock(chunk.block, chunk.offset, at, chunk.sectors)) {
      stored = chunk.sectors;
    }
    if (stored == 0) return done;
    done += stored;
  }
  return done;
}

bool CLumoFileBase::HeaderChangesOnWrite() const {
  // A format extension still to be settled rewrites the header before data.
  if (m_extensionAction != kExtensionSettled) return true;
  return m_imageType == IMAGE_COMPRESSED &&
         (lumo::LoadLe32(m_header + lumo::kOffFlags) & lumo::HEADER_FLAG_EMPTY) != 0;
}

bool CLumoFileBase::PrepareSharedUse() {
  for (CLumoFileBase* image = this; image != nullptr; image = image->m_parent) {
    if (!image->Open()) return false;
  }
  if (m_parent != nullptr && m_owners == nullptr) BuildOwnerMap();
  return true;
}

CLumoFileBase::SharedWrite CLumoFileBase::WriteAllocated(uint64_t sector, const void* buffer,
                                                         uint32_t count) {
  // Whatever would open, refuse or change the image is left to WriteBlocks.
  if (!IsOpen() || m_readOnly || HeaderChangesOnWrite()) return kNeedsAllocation;
  if (count == 0) return kWritten;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  if (m_imageType == IMAGE_PLAIN) {
    uint64_t place = 0;
    uint32_t bytes = 0;
    if (!PlainRequest(sector, count, m_sectorSize, &place, &bytes)) return kNeedsAllocation;
    m_dataDirty = 1;
    if (lumo::WriteAt(m_hFile, place, in, bytes)) return kWritten;
    lumo::StoreError(ERR_WRITE_FAILED);
    return kWriteFailed;
  }
  const uint64_t last = (sector + count - 1) / m_blockSectors;
  for (uint64_t block = sector / m_blockSectors; block <= last; ++block) {
    if (block >= BatEntries() || BatEntry(block) == 0) return kNeedsAllocation;
  }
  m_dataDirty = 1;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t stored =
        WriteInPlace(ChunkAt(sector + done, count - done),
                     in + static_cast<size_t>(done) * m_sectorSize, count - done);
    if (stored == 0) return kWriteFailed;
    done += stored;
  }
  return kWritten;
}

bool CLumoFileBase::SkipsZeros(const Chunk& chunk, const uint8_t* at) {
  return lumo::AllZero(at, chunk.bytes) &&
         AncestorsReadZeros(chunk.block * m_blockSectors, m_blockSectors);
}

uint32_t CLumoFileBase::WriteInPlace(const Chunk& first, const uint8_t* at, uint32_t left) {
  // A writable image's table names only sound blocks (a damaged one opens
  // read-only), so each block lies whole inside the file.
  const uint64_t place = m_table.Place(BatEntry(first.block));
  // Allocated blocks that follow each other in the file take one write.
  const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
  const uint32_t entries = BatEntries();
  uint32_t sectors = first.sectors;
  uint64_t end = place - static_cast<uint64_t>(first.offset) * m_sectorSize + blockBytes;
  for (uint64_t block = first.block + 1; sectors < left && block < entries; ++block) {
    const uint32_t entry = BatEntry(block);
    const uint32_t more = std::min(left - sectors, m_blockSectors);
    if (entry == 0 || m_table.Place(entry) != end ||
        static_cast<uint64_t>(sectors + more) * m_sectorSize > kMaxRunBytes) {
      break;
    }
    sectors += more;
    end += blockBytes;
  }
  const uint64_t bytes = static_cast<uint64_t>(sectors) * m_sectorSize;
  if (!lumo::WriteAt(m_hFile, place + static_cast<uint64_t>(first.offset) * m_sectorSize, at,
                     static_cast<uint32_t>(bytes))) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return 0;
  }
  return sectors;
}

bool CLumoFileBase::NextBlockPlace(uint32_t blocks, uint64_t* entry) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER end;
  if (!SetFilePointerEx(m_hFile, zero, &end, FILE_END)) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  // An entry counts whole units, so a file whose end is not on a unit
  // boundary gets its block at the next one (the gap reads as zeros). A file
  // cut short inside a block, or a table naming blocks past its end, must
  // not get the new block over one the table names.
  *entry = lumo::NewBlockEntry(static_cast<uint64_t>(end.QuadPart), m_table.blocksEnd,
                               lumo::TableEnd(BatEntries()), m_batUnit);
  const uint64_t stride = static_cast<uint64_t>(m_blockSectors) * m_sectorSize / m_batUnit;
  if (*entry + stride * (blocks - 1) > 0xFFFFFFFFull) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  m_grownEnd = std::max<uint64_t>(m_grownEnd, static_cast<uint64_t>(end.QuadPart));
  ReserveGrowth(*entry * m_batUnit + blocks * static_cast<uint64_t>(m_blockSectors) * m_sectorSize);
  return true;
}

void CLumoFileBase::ReserveGrowth(uint64_t end) {
  if (end <= m_reservedEnd) return;
  const uint64_t reserve = end + std::max(kMinReserve, end / 8);
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(reserve);
  // Only a hint: where the file system cannot reserve, the writes still
  // find their room, and it is not asked again.
  m_reservedEnd = SetFileInformationByHandle(m_hFile, FileAllocationInfo, &info, sizeof info)
                      ? reserve
                      : UINT64_MAX;
}

void CLumoFileBase::ReleaseReservation() {
  const bool reserved = m_reservedEnd != 0 && m_reservedEnd != UINT64_MAX;
  m_reservedEnd = 0;
  if (!reserved) return;
  // What was reserved past the last block is given back. Only this image
  // writes the file, so its end is where the last block ended (a block write
  // that failed part way leaves nothing the table names past it).
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(m_grownEnd);
  SetFileInformationByHandle(m_hFile, FileAllocationInfo, &info, sizeof info);
}

uint32_t CLumoFileBase::AppendBlocks(uint64_t first, const uint8_t* at, uint32_t left) {
  // Whole new blocks that come one after another go to the end of the file
  // together, in one write straight from the caller's buffer.
  const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
  const uint32_t entries = BatEntries();
  uint32_t blocks = 1;
  while (static_cast<uint64_t>(blocks + 1) * m_blockSectors <= left && first + blocks < entries &&
         BatEntry(first + blocks) == 0 && (blocks + 1) * blockBytes <= kMaxRunBytes) {
    const Chunk chunk = ChunkAt((first + blocks) * m_blockSectors, m_blockSectors);
    if (SkipsZeros(chunk, at + blocks * blockBytes)) break;
    ++blocks;
  }
  uint64_t entry = 0;
  if (!NextBlockPlace(blocks, &entry)) return 0;
  const uint64_t place = entry * m_batUnit;
  if (!lumo::WriteAt(m_hFile, place, at, static_cast<uint32_t>(blocks * blockBytes))) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return 0;
  }
  // Only blocks that are fully in place may be named by the table.
  const uint64_t stride = blockBytes / m_batUnit;
  for (uint32_t i = 0; i < blocks; ++i) {
    m_table.Set(first + i, static_cast<uint32_t>(entry + i * stride));
  }
  m_batDirty = 1;
  m_grownEnd = std::max<uint64_t>(m_grownEnd, place + blocks * blockBytes);
  Checkpoint(blocks * blockBytes);
  return blocks * m_blockSectors;
}

bool CLumoFileBase::RangeUnallocated(uint64_t sector, uint64_t count) {
  if (!Open() || m_imageType != IMAGE_COMPRESSED) return false;
  const uint32_t entries = BatEntries();
  const uint64_t last = (sector + count - 1) / m_blockSectors;
  for (uint64_t block = sector / m_blockSectors; block <= last; ++block) {
    if (block >= entries || BatEntry(block) != 0) return false;
  }
  return true;
}

bool CLumoFileBase::AncestorsReadZeros(uint64_t sector, uint64_t count) {
  for (CLumoFileBase* image = m_parent; image != nullptr; image = image->m_parent) {
    if (!image->RangeUnallocated(sector, count)) return false;
  }
  return true;
}

bool CLumoFileBase::AllocateBlock(uint64_t block, uint32_t offset, const uint8_t* chunk,
                                  uint32_t n) {
  uint64_t entry = 0;
  if (!NextBlockPlace(1, &entry)) return false;
  const uint64_t place = entry * m_batUnit;

  const uint64_t firstSector = block * m_blockSectors;
  const size_t blockBytes = static_cast<size_t>(m_blockSectors) * m_sectorSize;
  if (AncestorsReadZeros(firstSector, m_blockSectors)) {
    if (!WriteIntoFreshBlock(place, offset, chunk, n)) return false;
    m_table.Set(block, static_cast<uint32_t>(entry));
    m_batDirty = 1;
    m_grownEnd = std::max<uint64_t>(m_grownEnd, place + blockBytes);
    Checkpoint(blockBytes);
    return true;
  }

  // A partial block over an ancestor's data is filled first with what the
  // chain holds there, in a buffer the image keeps, so that a stream of
  // small writes allocates nothing of its own.
  if (m_blockBufferBytes != blockBytes) {
    m_blockBuffer.reset(new uint8_t[blockBytes]);
    m_blockBufferBytes = blockBytes;
  }
  uint8_t* merged = m_blockBuffer.get();
  if (m_parent == nullptr) {
    std::memset(merged, 0, blockBytes);
  } else if (m_parent->ReadBlocks(firstSector, merged, m_blockSectors) != m_blockSectors) {
    return false;  // the failed read wrote its own code
  }
  std::memcpy(merged + static_cast<size_t>(offset) * m_sectorSize, chunk,
              static_cast<size_t>(n) * m_sectorSize);
  if (!lumo::WriteAt(m_hFile, place, merged, static_cast<uint32_t>(blockBytes))) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  // Only a block that is fully in place may be named by the table.
  m_table.Set(block, static_cast<uint32_t>(entry));
  m_batDirty = 1;
  m_grownEnd = std::max<uint64_t>(m_grownEnd, place + blockBytes);
  Checkpoint(blockBytes);
  return true;
}

bool CLumoFileBase::WriteIntoFreshBlock(uint64_t place, uint32_t offset, const uint8_t* chunk,
                                        uint32_t n) {
  // The new block lies at or past the file's end, where the file reads as
  // zeros: only the request's sectors are written, and the file is made to
  // reach the block's end, so that the block is whole before the table names
  // it, as when every byte of it is written.
  const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
  const uint64_t end = place + static_cast<uint64_t>(offset + n) * m_sectorSize;
  if (!lumo::WriteAt(m_hFile, place + static_cast<uint64_t>(offset) * m_sectorSize, chunk,
                     n * m_sectorSize) ||
      (end < place + blockBytes && !lumo::SetFileLength(m_hFile, place + blockBytes))) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

void CLumoFileBase::Checkpoint(uint64_t newBytes) {
  const uint64_t now = NowMs();
  if (m_newBytes == 0 && m_checkpointMs == 0) m_checkpointMs = now;
  m_newBytes += newBytes;
  if (m_newBytes < kCheckpointBytes && now - m_checkpointMs < kCheckpointMs) return;
  m_newBytes = 0;
  m_checkpointMs = now;
  // A failed checkpoint leaves the changes marked: the next one, the flush
  // or the close tries again, and the error cell says why.
  Flush();
}
