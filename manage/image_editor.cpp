/*
 * Keeps an image's header and block table in memory beside the open file and changes both
 * together. Open must succeed first: it fills one copy of the header as it lies in the file and
 * one with defaults filled in, and it refuses to write an image that is in use or damaged. Changes
 * go to the file first and reach memory only once the write has succeeded; after a change of
 * entries the table is judged again. Ordering block writes, flushes and table updates is left to
 * the caller.
 */
#include "manage/image_editor.h"

#include <algorithm>
#include <cstring>

#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/rounding.h"
#include "image/format_extension.h"

namespace lumo {

ImageEditor::~ImageEditor() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

// Code 0 stands for the system's last error, so this must run before another system call can
// replace it. It returns false so that callers can fail in one statement.
bool ImageEditor::Fail(int32_t code) const {
  if (code == 0) {
    StoreLastSystemError();
  } else {
    StoreError(code);
  }
  return false;
}

bool ImageEditor::Open(const WCHAR* path, bool writable, uint32_t sectorSize,
                       uint32_t blockSectors) {
  sectorSize_ = sectorSize;
  blockSectors_ = blockSectors;
  file_ = writable ? OpenForShare(path, SharePolicy::kExclusiveWriter)
                   : OpenExistingFileForReading(path);
  if (file_ == INVALID_HANDLE_VALUE) return Fail(0);
  if (!ReadLayout()) return Fail(ERR_OPEN_FAILED);
  // Another program marked it as its own.
  if (writable && expanding_ && LoadLe32(stored_ + kOffInUse) == kInUseMarked) {
    return Fail(ERR_READ_ONLY);
  }
  // Moving blocks around one that shares bytes with another, or writing
  // where reads refuse, would spoil what reads return: repair comes first.
  if (writable && expanding_ && table_.Damaged()) return Fail(ERR_READ_ONLY);
  // Settled last, after the other grounds for refusal, because dropping the extension is the one
  // step of opening that writes to the file.
  return !writable || SettleExtension();
}

// The features are read before anything is dropped, so one that forbids changes refuses the open
// with the file untouched. The header is edited in a copy, and both headers in memory follow only
// once that copy is written.
bool ImageEditor::SettleExtension() {
  if (!expanding_ || LoadLe64(stored_ + kOffExtensionOffset) == 0) return true;
  LoadedExtension loaded;
  if (!LoadFormatExtension(file_, stored_, table_, &loaded)) return Fail(0);
  const auto& features = loaded.extension.features;
  if (std::any_of(features.begin(), features.end(), ForbidsChange)) return Fail(ERR_READ_ONLY);
  uint8_t header[kHeaderSize];
  std::memcpy(header, stored_, kHeaderSize);
  DropExtensionFromHeader(header);
  if (!WriteBlockTable(file_, header, nullptr, 0)) return Fail(0);
  std::memcpy(stored_, header, kHeaderSize);
  DropExtensionFromHeader(decoded_);
  droppedExtension_ = true;
  return true;
}

bool ImageEditor::ReadLayout() {
  if (sectorSize_ == 0 || !ReadHeader(file_, stored_)) return false;
  expanding_ = IsImageHeader(stored_);
  if (!expanding_) {
    if (blockSectors_ == 0) blockSectors_ = kDefaultBlockSectors;
    return true;
  }
  // Decoding works on a copy, so stored_ keeps the file's own bytes, from which later header
  // writes start.
  std::memcpy(decoded_, stored_, kHeaderSize);
  ExpandingLayout layout;
  // An extension is taken: a writer drops it before it changes anything.
  if (!DecodeExpandingHeader(decoded_, sectorSize_, blockSectors_, &layout, true)) return false;
  blockSectors_ = layout.blockSectors;
  return LoadBlockTable(file_, layout, blockBytes(), sectorSize_,
                        LoadLe32(decoded_ + kOffDataOffset), &table_);
}

bool ImageEditor::FileSize(uint64_t* bytes) const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file_, &size)) return false;
  *bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

// A partial last block of a plain file counts as a block: with 1 MiB blocks, a file of 2.5 MiB
// covers 3. If the size cannot be read the result is 0, and Holds then denies every block.
uint64_t ImageEditor::Blocks() const {
  if (expanding_) return table_.entries.size();
  uint64_t size = 0;
  if (!FileSize(&size)) return 0;
  return DivRoundUp(size, blockBytes());
}

bool ImageEditor::EmptyFlag() const {
  return expanding_ && (LoadLe32(decoded_ + kOffFlags) & HEADER_FLAG_EMPTY) != 0;
}

bool ImageEditor::Holds(uint64_t block) const {
  if (!expanding_) return block < Blocks();
  return block < table_.entries.size() && table_.entries[block] != 0;
}

uint64_t ImageEditor::DataStart() const {
  // The header's data area when it lies between the table and the blocks'
  // grid (compaction then moves the blocks onto it); else the grid's start,
  // as the table's owner judged it.
  const uint64_t header = static_cast<uint64_t>(LoadLe32(decoded_ + kOffDataOffset)) * sectorSize_;
  // With 512-byte sectors, a data offset of 16 gives 8192; if the table ends at 4096, the origin
  // is 1 MiB and the unit is 512, then 8192 is returned. An offset of 0 lies before the table's
  // end, so the origin is used.
  if (header >= table_.tableEnd && header <= table_.origin) return RoundUp(header, table_.unit);
  return table_.origin;
}

bool ImageEditor::PlaceFrom(uint64_t from, uint64_t* place) const {
  const uint64_t entry = NewBlockEntry(from, 0, table_.tableEnd, table_.unit);
  // A table entry has 32 bits, so a place that needs a larger number could not be recorded.
  if (entry > 0xFFFFFFFFull) return false;
  *place = table_.Place(static_cast<uint32_t>(entry));
  return true;
}

bool ImageEditor::ReadStored(uint64_t block, uint8_t* buffer) const {
  const uint64_t bytes = blockBytes();
  if (expanding_) {
    uint32_t sectors = blockSectors_;
    uint64_t place = 0;
    // A block that can be had only in part fails as a whole.
    if (!table_.ReadPlace(block, 0, sectorSize_, &sectors, &place) || sectors != blockSectors_ ||
        !ReadAt(file_, place, buffer, static_cast<uint32_t>(bytes))) {
      return Fail(ERR_READ_FAILED);
    }
    return true;
  }
  uint64_t size = 0;
  if (!FileSize(&size)) return Fail(0);
  const uint64_t at = block * bytes;
  // With 1 MiB blocks and a file of 2.5 MiB, block 2 takes 0.5 MiB from the file and zeros for the
  // rest. A block wholly past the end reads nothing and is all zeros.
  const uint64_t have = at >= size ? 0 : std::min(bytes, size - at);
  std::memset(buffer + have, 0, static_cast<size_t>(bytes - have));
  if (have != 0 && !ReadAt(file_, at, buffer, static_cast<uint32_t>(have))) {
    return Fail(ERR_READ_FAILED);
  }
  return true;
}

bool ImageEditor::ReadHeld(uint64_t block, uint8_t* buffer) const {
  // The empty mark hides no block, as for the disk's own reads.
  return ReadStored(block, buffer);
}

bool ImageEditor::WriteBlockAt(uint64_t place, const uint8_t* data) {
  if (!WriteAt(file_, place, data, static_cast<uint32_t>(blockBytes())))
    return Fail(ERR_WRITE_FAILED);
  return true;
}

// Works on a copy, so a failed write leaves the entries in memory as they were. Each pair is a
// block number, which must lie inside the table, and a byte place; place 0 gives entry 0, which
// drops the block.
bool ImageEditor::SetEntries(const std::vector<std::pair<uint64_t, uint64_t>>& blockPlaces) {
  std::vector<uint32_t> changed = table_.entries;
  for (const auto& change : blockPlaces) {
    // The place must be a multiple of the unit, or the division loses its remainder: 3145728 with
    // a unit of 512 becomes entry 6144.
    changed[change.first] = static_cast<uint32_t>(change.second / table_.unit);
  }
  if (!WriteBlockTable(file_, nullptr, changed.data(), static_cast<uint32_t>(changed.size()))) {
    return Fail(0);
  }
  table_.entries.swap(changed);
  // What was moved or dropped is judged afresh, as the next open would.
  uint64_t size = 0;
  if (FileSize(&size)) table_.fileSize = size;
  JudgeBlockTable(&table_,
                  static_cast<uint64_t>(LoadLe32(decoded_ + kOffDataOffset)) * sectorSize_);
  return true;
}

bool ImageEditor::ClearEmptyFlag() {
  uint8_t header[kHeaderSize];
  // Starts from the stored header, so that defaults filled in at opening do not reach the file.
  std::memcpy(header, stored_, kHeaderSize);
  StoreLe32(header + kOffFlags, LoadLe32(header + kOffFlags) & ~HEADER_FLAG_EMPTY);
  if (!WriteAt(file_, 0, header, kHeaderSize)) return Fail(0);
  std::memcpy(stored_, header, kHeaderSize);
  StoreLe32(decoded_ + kOffFlags, LoadLe32(header + kOffFlags));
  return true;
}

bool ImageEditor::ResizeTable(uint32_t entries, const uint8_t header[kHeaderSize]) {
  const uint32_t before = static_cast<uint32_t>(table_.entries.size());
  if (entries > before) {
    // An entry takes 4 bytes: growing from 16 to 20 entries writes 16 zero bytes where the old
    // table ended. A shorter table skips this step.
    const std::vector<uint8_t> zeros(4ull * (entries - before), 0);
    if (!WriteAt(file_, TableEnd(before), zeros.data(), static_cast<uint32_t>(zeros.size())) ||
        !FlushFileBuffers(file_)) {
      return Fail(0);
    }
  }
  if (!WriteAt(file_, 0, header, kHeaderSize) || !FlushFileBuffers(file_)) return Fail(0);
  std::memcpy(stored_, header, kHeaderSize);
  std::memcpy(decoded_, header, kHeaderSize);
  ExpandingLayout layout;
  DecodeExpandingHeader(decoded_, sectorSize_, blockSectors_, &layout);
  // A shorter table loses its last entries here whatever they hold, so the caller must have dealt
  // with their blocks before.
  table_.entries.resize(entries, 0);
  table_.states.resize(entries, EntryState::kFree);
  table_.tableEnd = TableEnd(entries);
  uint64_t size = 0;
  if (FileSize(&size)) table_.fileSize = size;
  JudgeBlockTable(&table_,
                  static_cast<uint64_t>(LoadLe32(decoded_ + kOffDataOffset)) * sectorSize_);
  return true;
}

bool ImageEditor::Flush() { return FlushFileBuffers(file_) ? true : Fail(0); }

bool ImageEditor::Truncate(uint64_t bytes) { return SetFileLength(file_, bytes) ? true : Fail(0); }

}  // namespace lumo
