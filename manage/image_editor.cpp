#include "manage/image_editor.h"

#include <algorithm>
#include <cstring>

#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/little_endian.h"

namespace lumo {

ImageEditor::~ImageEditor() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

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
  file_ = writable ? CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : OpenExistingFileForReading(path);
  if (file_ == INVALID_HANDLE_VALUE) return Fail(0);
  if (!ReadLayout()) return Fail(ERR_OPEN_FAILED);
  // Another program marked it as its own.
  if (writable && expanding_ && LoadLe32(stored_ + kOffInUse) == kInUseMarked) {
    return Fail(ERR_READ_ONLY);
  }
  return true;
}

bool ImageEditor::ReadLayout() {
  if (sectorSize_ == 0 || !ReadHeader(file_, stored_)) return false;
  expanding_ = IsImageHeader(stored_);
  if (!expanding_) {
    if (blockSectors_ == 0) blockSectors_ = kDefaultBlockSectors;
    return true;
  }
  std::memcpy(decoded_, stored_, kHeaderSize);
  ExpandingLayout layout;
  if (!DecodeExpandingHeader(decoded_, sectorSize_, blockSectors_, &layout)) return false;
  blockSectors_ = layout.blockSectors;
  unit_ = layout.batUnit;
  uint64_t size = 0;
  if (!FileSize(&size) || size < TableEnd(layout.batEntries)) return false;
  table_.assign(layout.batEntries, 0);
  if (layout.batEntries == 0) return true;
  if (!ReadAt(file_, kBatOffset, table_.data(), 4 * layout.batEntries)) return false;
  for (uint32_t& entry : table_) entry = LoadLe32(reinterpret_cast<const uint8_t*>(&entry));
  return true;
}

bool ImageEditor::FileSize(uint64_t* bytes) const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file_, &size)) return false;
  *bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

uint64_t ImageEditor::Blocks() const {
  if (expanding_) return table_.size();
  uint64_t size = 0;
  if (!FileSize(&size)) return 0;
  return (size + blockBytes() - 1) / blockBytes();
}

bool ImageEditor::EmptyFlag() const {
  return expanding_ && (LoadLe32(decoded_ + kOffFlags) & HEADER_FLAG_EMPTY) != 0;
}

bool ImageEditor::Holds(uint64_t block) const {
  if (!expanding_) return block < Blocks();
  return block < table_.size() && table_[block] != 0;
}

uint64_t ImageEditor::DataStart() const {
  const uint64_t dataOffset = static_cast<uint64_t>(LoadLe32(decoded_ + kOffDataOffset)) * sectorSize_;
  const uint64_t from = std::max<uint64_t>(TableEnd(static_cast<uint32_t>(table_.size())), dataOffset);
  return (from + unit_ - 1) / unit_ * unit_;
}

bool ImageEditor::PlaceFrom(uint64_t from, uint64_t* place) const {
  const uint64_t least = std::max(from, TableEnd(static_cast<uint32_t>(table_.size())));
  const uint64_t entry = (least + unit_ - 1) / unit_;
  if (entry > 0xFFFFFFFFull) return false;
  *place = entry * unit_;
  return true;
}

bool ImageEditor::ReadStored(uint64_t block, uint8_t* buffer) const {
  const uint64_t bytes = blockBytes();
  if (expanding_) {
    if (!ReadAt(file_, PlaceOf(table_[block]), buffer, static_cast<uint32_t>(bytes))) {
      return Fail(ERR_READ_FAILED);
    }
    return true;
  }
  uint64_t size = 0;
  if (!FileSize(&size)) return Fail(0);
  const uint64_t at = block * bytes;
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
  if (!WriteAt(file_, place, data, static_cast<uint32_t>(blockBytes()))) return Fail(ERR_WRITE_FAILED);
  return true;
}

bool ImageEditor::SetEntries(const std::vector<std::pair<uint64_t, uint64_t>>& blockPlaces) {
  std::vector<uint32_t> changed = table_;
  for (const auto& change : blockPlaces) {
    changed[change.first] = static_cast<uint32_t>(change.second / unit_);
  }
  std::vector<uint8_t> bytes(4 * changed.size());
  for (size_t i = 0; i < changed.size(); ++i) StoreLe32(bytes.data() + 4 * i, changed[i]);
  // Each entry is four aligned bytes: a cut write leaves every one old or new.
  if (!bytes.empty() &&
      !WriteAt(file_, kBatOffset, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    return Fail(0);
  }
  table_.swap(changed);
  return true;
}

bool ImageEditor::ClearEmptyFlag() {
  uint8_t header[kHeaderSize];
  std::memcpy(header, stored_, kHeaderSize);
  StoreLe32(header + kOffFlags, LoadLe32(header + kOffFlags) & ~HEADER_FLAG_EMPTY);
  if (!WriteAt(file_, 0, header, kHeaderSize)) return Fail(0);
  std::memcpy(stored_, header, kHeaderSize);
  StoreLe32(decoded_ + kOffFlags, LoadLe32(header + kOffFlags));
  return true;
}

bool ImageEditor::Flush() { return FlushFileBuffers(file_) ? true : Fail(0); }

bool ImageEditor::Truncate(uint64_t bytes) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(bytes);
  if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) return Fail(0);
  return true;
}

}  // namespace lumo
