// Giving blocks back: a discard frees the blocks no older image holds, and a
// zero request frees or writes as the chain needs.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/rounding.h"
#include "image/image_file.h"
#include "image/image_format.h"

namespace {

// Zeros are written through a buffer of at most this many bytes.
constexpr size_t kMaxZeroBuffer = 1u << 20;

}  // namespace

bool CLumoFileBase::Discardable(uint64_t block) {
  return BatEntry(block) != 0 && AncestorsReadZeros(block * m_blockSectors, m_blockSectors);
}

bool CLumoFileBase::DiscardBlocks(uint64_t sector, uint64_t count) {
  if (!Open()) return false;
  if (m_readOnly) {
    lumo::StoreError(ERR_READ_ONLY);
    return false;
  }
  if (m_imageType != IMAGE_COMPRESSED || count == 0) return true;
  // A discard changes what the image holds, as a write does: bitmaps that
  // would go on calling those blocks clean must not survive it.
  if (!SettleExtensionBeforeWrite()) return false;
  const uint64_t first = lumo::DivRoundUp(sector, m_blockSectors);
  const uint64_t end = std::min<uint64_t>((sector + count) / m_blockSectors, BatEntries());
  std::vector<std::pair<uint64_t, uint32_t>> freed;  // block, its entry
  for (uint64_t block = first; block < end; ++block) {
    if (!Discardable(block)) continue;
    freed.emplace_back(block, BatEntry(block));
    m_table.Free(block);
  }
  if (freed.empty()) return true;
  m_batDirty = 1;
  // Space is given back only once no durable entry names it: a crash
  // before leaves each block read as before, one after as zeros.
  if (!Flush()) {
    for (const auto& block : freed) m_table.Set(block.first, block.second);
    return false;
  }
  std::vector<uint64_t> places;
  for (const auto& block : freed) {
    places.push_back(m_table.Place(block.second));
    if (m_owners != nullptr) m_owners[block.first] = kOwnerUnknown;
  }
  GiveBack(places);
  return true;
}

void CLumoFileBase::GiveBack(const std::vector<uint64_t>& places) {
  // Nothing depends on this succeeding: the blocks read as zeros already,
  // and space the file system keeps is a leak that compaction closes.
  const uint64_t blockBytes = static_cast<uint64_t>(m_blockSectors) * m_sectorSize;
  uint64_t kept = m_table.KeptEnd();
  // An extension the image keeps lies past its blocks, in no table entry.
  const uint64_t extension = lumo::LoadLe64(m_header + lumo::kOffExtensionOffset);
  if (extension != 0) kept = std::max(kept, extension * m_sectorSize + blockBytes);
  LARGE_INTEGER size;
  bool cut = false;
  if (GetFileSizeEx(m_hFile, &size) && static_cast<uint64_t>(size.QuadPart) > kept) {
    // Freed blocks at the end go with the file's tail, so that no space
    // past the last block is left for a check to call leaked.
    cut = lumo::SetFileLength(m_hFile, kept);
    if (cut) {
      m_table.CutAt(kept);
      m_grownEnd = std::min(m_grownEnd, kept);
      // Cutting drops the room held past the end too.
      if (m_reservedEnd != UINT64_MAX) m_reservedEnd = 0;
    }
  }
  for (uint64_t place : places) {
    if (cut && place >= kept) continue;
    lumo::PunchHole(m_hFile, place, blockBytes);
  }
}

bool CLumoFileBase::ZeroWrites(uint64_t sector, uint64_t count, bool mayTrim) {
  if (!Open()) return true;
  if (count == 0) return false;
  if (m_imageType != IMAGE_COMPRESSED) return true;
  const uint32_t entries = BatEntries();
  for (uint64_t at = sector; at < sector + count;) {
    const uint64_t block = at / m_blockSectors;
    const uint64_t blockEnd = (block + 1) * m_blockSectors;
    const bool whole = at == block * m_blockSectors && blockEnd <= sector + count;
    if (block >= entries) return true;
    const bool olderZeros = AncestorsReadZeros(block * m_blockSectors, m_blockSectors);
    if (!olderZeros || (BatEntry(block) != 0 && !(mayTrim && whole))) return true;
    at = blockEnd;
  }
  return false;
}

uint32_t CLumoFileBase::ZeroBlocks(uint64_t sector, uint32_t count, bool mayTrim) {
  if (mayTrim && !DiscardBlocks(sector, count)) return 0;
  if (!Open()) return 0;
  // Refused even where nothing would be written.
  if (m_readOnly) {
    lumo::StoreError(ERR_READ_ONLY);
    return 0;
  }
  const bool expanding = m_imageType == IMAGE_COMPRESSED;
  const size_t bytes = std::min<size_t>(
      static_cast<size_t>(count) * m_sectorSize,
      expanding ? static_cast<size_t>(m_blockSectors) * m_sectorSize : kMaxZeroBuffer);
  std::unique_ptr<uint8_t[]> zeros;
  const uint32_t piece = static_cast<uint32_t>(std::max<size_t>(bytes / m_sectorSize, 1));
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = std::min(count - done, piece);
    if (expanding) {
      const Chunk chunk = ChunkAt(sector + done, count - done);
      n = chunk.sectors;
      // A block no image of the chain holds reads as zeros already: it is
      // not even looked at byte by byte.
      if (chunk.block < BatEntries() && BatEntry(chunk.block) == 0 &&
          AncestorsReadZeros(chunk.block * m_blockSectors, m_blockSectors)) {
        done += n;
        continue;
      }
    }
    if (zeros == nullptr) zeros.reset(new uint8_t[static_cast<size_t>(piece) * m_sectorSize]());
    const uint32_t stored = WriteBlocks(sector + done, zeros.get(), n);
    done += stored;
    if (stored != n) return done;
  }
  return done;
}
