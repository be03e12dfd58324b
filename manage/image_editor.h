// One image file opened to change its layout, not its content: which blocks
// it holds, copying blocks in, moving them, dropping them and cutting the
// file. Every change that can lose data goes in the order that keeps each
// block readable at a crash: data written and flushed first, then the table
// entry that names it, then the space it leaves.
#ifndef ZARNLUMO_MANAGE_IMAGE_EDITOR_H_
#define ZARNLUMO_MANAGE_IMAGE_EDITOR_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "image/block_table.h"
#include "image/image_format.h"
#include "platform/platform.h"

namespace lumo {

class ImageEditor {
 public:
  ImageEditor() = default;
  ImageEditor(const ImageEditor&) = delete;
  ImageEditor& operator=(const ImageEditor&) = delete;
  ~ImageEditor();

  // Opens the image at `path`: for writing (others may only read), or for
  // reading alone. `blockSectors` is the storage's block size, used when
  // the file is plain or its header names none. False with the error cell
  // set when it cannot be opened so (the system's code), when a header or
  // table cannot be read or is refused (ERR_OPEN_FAILED), or when an image
  // to be written is marked in use or its table is damaged, as a check
  // finds it (ERR_READ_ONLY). An image to be written whose header names a
  // format extension loses it first (durably; its bitmaps would go stale),
  // unless a feature in it forbids changes (ERR_READ_ONLY).
  bool Open(const WCHAR* path, bool writable, uint32_t sectorSize, uint32_t blockSectors);
  // Open dropped the image's format extension.
  bool DroppedExtension() const { return droppedExtension_; }

  bool expanding() const { return expanding_; }
  uint32_t blockSectors() const { return blockSectors_; }
  uint64_t blockBytes() const { return static_cast<uint64_t>(blockSectors_) * sectorSize_; }
  // Blocks the image covers: its table's entries, or a plain file's blocks.
  uint64_t Blocks() const;
  uint32_t Entry(uint64_t block) const { return table_.entries[block]; }
  bool EmptyFlag() const;
  // Whether the image itself holds the block: a plain image holds every one.
  bool Holds(uint64_t block) const;
  uint64_t PlaceOf(uint32_t entry) const { return table_.Place(entry); }
  // The first byte a block may take: past the table and the data offset,
  // on a table unit.
  uint64_t DataStart() const;
  bool FileSize(uint64_t* bytes) const;

  // The block as the image reads it (blockBytes()): zeros for an expanding
  // image whose header says empty; a plain file's end reads as zeros.
  bool ReadHeld(uint64_t block, uint8_t* buffer) const;
  // The bytes stored at the block's place, whatever the header says; fails
  // where reads of the disk fail (an entry into the header or past the end).
  bool ReadStored(uint64_t block, uint8_t* buffer) const;

  // Writes a whole block at `place` (a multiple of the table unit, beyond
  // DataStart()). The table is not changed.
  bool WriteBlockAt(uint64_t place, const uint8_t* data);
  // The place at or after `from` where a block may go: on a table unit,
  // beyond the table, within what an entry can name. False when none fits.
  bool PlaceFrom(uint64_t from, uint64_t* place) const;
  // Sets the entries in memory and writes the whole table; the caller
  // flushes the blocks they name first.
  bool SetEntries(const std::vector<std::pair<uint64_t, uint64_t>>& blockPlaces);
  // Clears the header's empty flag on the file.
  bool ClearEmptyFlag();
  bool Flush();
  // Cuts the file at `bytes`.
  bool Truncate(uint64_t bytes);

  // The header as it lies in the file.
  const uint8_t* StoredHeader() const { return stored_; }
  // Gives the table `entries` entries under `header` (the stored header
  // with the new sizes): the entries a longer table gains are zeroed on the
  // file and flushed before the header that names them is written and
  // flushed. No block may lie where the longer table goes.
  bool ResizeTable(uint32_t entries, const uint8_t header[kHeaderSize]);

 private:
  bool ReadLayout();
  // The writable open's step for an extension the header names.
  bool SettleExtension();
  bool Fail(int32_t code) const;

  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool expanding_ = false;
  uint32_t sectorSize_ = 0;
  uint32_t blockSectors_ = 0;
  uint8_t stored_[kHeaderSize] = {};   // the header as it lies in the file
  uint8_t decoded_[kHeaderSize] = {};  // with what opening fills in
  BlockTable table_;
  bool droppedExtension_ = false;
};

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_IMAGE_EDITOR_H_
