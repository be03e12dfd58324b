// ReadBlocks and WriteBlocks: whole-sector transfers of one image, through
// its table and down its snapshot chain.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/little_endian.h"
#include "image/block_places.h"
#include "image/image_format.h"
#include "image/image_file.h"

namespace {

bool AllZero(const uint8_t* bytes, size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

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

}  // namespace

CLumoFileBase::Chunk CLumoFileBase::ChunkAt(uint64_t sector, uint32_t left) const {
  Chunk chunk;
  chunk.block = sector / m_blockSectors;
  chunk.offset = static_cast<uint32_t>(sector % m_blockSectors);
  chunk.sectors = std::min(left, m_blockSectors - chunk.offset);
  chunk.bytes = static_cast<size_t>(chunk.sectors) * m_sectorSize;
  return chunk;
}

uint32_t CLumoFileBase::BatEntry(uint64_t block) const {
  return lumo::LoadLe32(reinterpret_cast<const uint8_t*>(m_bat) + 4 * block);
}

uint64_t CLumoFileBase::BlockPlace(uint32_t entry) const {
  const uint64_t place = static_cast<uint64_t>(entry) * m_batUnit;
  const uint32_t entries = lumo::LoadLe32(m_header + lumo::kOffBatEntries);
  // A block there would be the image's own header or table.
  return place < lumo::TableEnd(entries) ? 0 : place;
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

  const uint32_t entries = lumo::LoadLe32(m_header + lumo::kOffBatEntries);
  // The empty mark hides no block: a peer that writes into a new image may
  // leave it set, and its data must still read back.
  uint32_t done = 0;
  while (done < count) {
    const Chunk chunk = ChunkAt(sector, count - done);
    if (chunk.block >= entries) return done;
    const uint32_t n = chunk.sectors;
    uint8_t* at = out + static_cast<size_t>(done) * m_sectorSize;
    const uint32_t entry = BatEntry(chunk.block);
    if (entry == 0) {
      if (m_parent == nullptr) {
        std::memset(at, 0, chunk.bytes);
      } else if (m_parent->ReadBlocks(sector, at, n) != n) {
        lumo::StoreError(ERR_READ_FAILED);
        return done;
      }
    } else {
      const uint64_t place = BlockPlace(entry);
      if (place == 0 || !lumo::ReadAt(m_hFile, place + static_cast<uint64_t>(chunk.offset) * m_sectorSize, at,
                                static_cast<uint32_t>(chunk.bytes))) {
        lumo::StoreError(ERR_READ_FAILED);
        return done;
      }
    }
    done += n;
    sector += n;
  }
  return done;
}

uint32_t CLumoFileBase::WriteBlocks(uint64_t sector, const void* buffer, uint32_t count) {
  if (!Open()) return 0;
  if (m_readOnly) {
    lumo::StoreError(ERR_READ_ONLY);
    return 0;
  }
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

  const uint32_t flags = lumo::LoadLe32(m_header + lumo::kOffFlags);
  if (flags & lumo::HEADER_FLAG_EMPTY) {
    lumo::StoreLe32(m_header + lumo::kOffFlags, flags & ~lumo::HEADER_FLAG_EMPTY);
    m_headerDirty = 1;
  }
  const uint32_t entries = lumo::LoadLe32(m_header + lumo::kOffBatEntries);
  uint32_t done = 0;
  while (done < count) {
    const Chunk chunk = ChunkAt(sector, count - done);
    if (chunk.block >= entries) return done;
    const uint32_t n = chunk.sectors;
    const uint8_t* at = in + static_cast<size_t>(done) * m_sectorSize;
    const uint32_t entry = BatEntry(chunk.block);
    if (entry != 0) {
      const uint64_t place = BlockPlace(entry);
      if (place == 0 || !lumo::WriteAt(m_hFile, place + static_cast<uint64_t>(chunk.offset) * m_sectorSize, at,
                                 static_cast<uint32_t>(chunk.bytes))) {
        lumo::StoreError(ERR_WRITE_FAILED);
        return done;
      }
    } else if (!(AllZero(at, chunk.bytes) &&
                 AncestorsReadZeros(sector - chunk.offset, m_blockSectors)) &&
               !AllocateBlock(chunk.block, chunk.offset, at, n)) {
      return done;
    }
    done += n;
    sector += n;
  }
  return done;
}

bool CLumoFileBase::RangeUnallocated(uint64_t sector, uint64_t count) {
  if (!Open() || m_imageType != IMAGE_COMPRESSED) return false;
  const uint32_t entries = lumo::LoadLe32(m_header + lumo::kOffBatEntries);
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
  const uint32_t entries = lumo::LoadLe32(m_header + lumo::kOffBatEntries);
  const uint64_t entry = lumo::NewBlockEntry(static_cast<uint64_t>(end.QuadPart), m_blocksEnd,
                                             lumo::TableEnd(entries), m_batUnit);
  if (entry > 0xFFFFFFFFull) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  const uint64_t place = entry * m_batUnit;

  const uint64_t firstSector = block * m_blockSectors;
  const size_t blockBytes = static_cast<size_t>(m_blockSectors) * m_sectorSize;
  std::unique_ptr<uint8_t[]> merged;
  const uint8_t* data = chunk;
  if (n != m_blockSectors) {
    merged.reset(new uint8_t[blockBytes]);
    if (m_parent == nullptr) {
      std::memset(merged.get(), 0, blockBytes);
    } else if (m_parent->ReadBlocks(firstSector, merged.get(), m_blockSectors) != m_blockSectors) {
      return false;  // the failed read wrote its own code
    }
    std::memcpy(merged.get() + static_cast<size_t>(offset) * m_sectorSize, chunk,
                static_cast<size_t>(n) * m_sectorSize);
    data = merged.get();
  }
  if (!lumo::WriteAt(m_hFile, place, data, static_cast<uint32_t>(blockBytes))) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  // Only a block that is fully in place may be named by the table.
  lumo::StoreLe32(reinterpret_cast<uint8_t*>(m_bat) + 4 * block, static_cast<uint32_t>(entry));
  m_batDirty = 1;
  m_blocksEnd = std::max<uint64_t>(m_blocksEnd, place + blockBytes);
  return true;
}
