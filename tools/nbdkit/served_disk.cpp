#include "tools/nbdkit/served_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/rounding.h"
#include "manage/system_error_text.h"
#include "tools/lumo/system.h"

namespace lumo_nbd {
namespace {

// System codes the library passes on, in Windows numbering.
constexpr int32_t kLockViolation = 33;
constexpr int32_t kHandleDiskFull = 39;
constexpr int32_t kInvalidParameter = 87;
constexpr int32_t kDiskFull = 112;

// Bytes per request at most: far below the 4 GiB a request may not reach,
// and no less than any request nbdkit passes on.
constexpr uint64_t kMaxRequestBytes = 64u << 20;

// One sector for the ends of a request, and the ranges of a map, kept by
// each of the server's threads between its requests, so that answering one
// allocates nothing.
thread_local std::vector<uint8_t> t_sector;
thread_local std::vector<lumo::MappedRange> t_ranges;

uint8_t* SectorBuffer(uint32_t sectorSize) {
  if (t_sector.size() != sectorSize) t_sector.assign(sectorSize, 0);
  return t_sector.data();
}

// The handle's failure with `what` in front, its code kept.
lumo::Status Fail(const lumo::Status& status, const std::string& what) {
  return lumo::Status::Error(status.code(), what + ": " + lumo::DescribeErrorCode(status.code()));
}

std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  const lumo_cli::fs::path canonical =
      lumo_cli::fs::weakly_canonical(lumo_cli::fs::path(path), error);
  return error ? path : canonical.string();
}

}  // namespace

int ErrnoForCode(int32_t code) {
  switch (code) {
    case ERR_READ_ONLY:
      return EROFS;
    case kDiskFull:
    case kHandleDiskFull:
      return ENOSPC;
    case lumo::kSharingViolationCode:
    case kLockViolation:
      return EBUSY;
    case kOutOfMemoryCode:
      return ENOMEM;
    case kInvalidParameter:
      return EINVAL;
    case lumo::kNotSupportedCode:
      return ENOTSUP;
    default:
      return EIO;
  }
}

ServedDisk::~ServedDisk() { Close(); }

lumo::Status ServedDisk::Open(const std::string& path, bool readOnly) {
  path_ = path;
  lumo_cli::LumoPath wide;
  try {
    wide = lumo_cli::ToLumoPath(lumo_cli::fs::path(path));
  } catch (const std::exception& error) {
    return lumo::Status::Error(kInvalidParameter, error.what());
  }
  lumo::Status opened = lumo::Disk::Open(
      wide.c_str(), readOnly ? lumo::Disk::Access::kRead : lumo::Disk::Access::kWrite, &disk_);
  if (disk_ == nullptr) {
    // The library's own account names the file and who holds it.
    if (opened.message().find(lumo::kHeldForReading) != std::string::npos) return opened;
    if (opened.message().find(lumo::kLinkOutOfBundle) != std::string::npos) {
      return lumo::Status::Error(opened.code(),
                                 "cannot open the disk " + path + ": " + opened.message());
    }
    lumo::Status failed = Fail(opened, "cannot open the disk " + path);
    if (failed.code() != lumo::kSharingViolationCode) return failed;
    return lumo::Status::Error(failed.code(),
                               failed.message() + "; another program is using the disk");
  }
  sectorSize_ = disk_->SectorSize();
  if (!opened.ok() || sectorSize_ == 0 || sectorSize_ > kMaxRequestBytes) {
    return lumo::Status::Error(0, "the disk " + path + " has a sector size of " +
                                      std::to_string(sectorSize_) +
                                      " bytes, which cannot be served");
  }
  // The size is told to clients as a signed 64-bit byte count.
  if (disk_->TotalSectors() > static_cast<uint64_t>(INT64_MAX) / sectorSize_) {
    return lumo::Status::Error(0, "the disk " + path + " is too large to be served");
  }
  size_ = disk_->TotalSectors() * sectorSize_;
  // A missing or damaged image fails the start, not the first request.
  const lumo::Status images = disk_->OpenImages();
  if (!images.ok()) return Fail(images, "cannot open the images of " + path);
  writable_ = disk_->TakesWrites();
  return lumo::Status::Ok();
}

lumo::Status ServedDisk::Close() {
  if (disk_ == nullptr) return lumo::Status::Ok();
  const lumo::Status closed = disk_->Close();
  disk_.reset();
  if (!closed.ok()) return Fail(closed, "writing back the images of " + path_ + " failed");
  return lumo::Status::Ok();
}

lumo::Status ServedDisk::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
  lumo::Status read = disk_->Read(sector, count, buffer);
  if (read.ok()) return read;
  return Fail(read, "reading " + std::to_string(count) + " sectors at sector " +
                        std::to_string(sector) + " failed");
}

lumo::Status ServedDisk::WriteSectors(uint64_t sector, uint32_t count, const void* data) {
  lumo::Status written = disk_->Write(sector, count, data);
  if (written.ok()) return written;
  return Fail(written, "writing " + std::to_string(count) + " sectors at sector " +
                           std::to_string(sector) + " failed");
}

template <typename Byte, typename Whole, typename Part>
lumo::Status ServedDisk::ForEachPiece(Byte* at, uint32_t count, uint64_t offset, Whole whole,
                                      Part part) {
  while (count != 0) {
    const uint64_t sector = offset / sectorSize_;
    const uint32_t within = static_cast<uint32_t>(offset % sectorSize_);
    uint32_t moved;
    if (within == 0 && count >= sectorSize_) {
      const uint32_t sectors =
          static_cast<uint32_t>(std::min<uint64_t>(count, kMaxRequestBytes) / sectorSize_);
      lumo::Status status = whole(sector, sectors, at);
      if (!status.ok()) return status;
      moved = sectors * sectorSize_;
    } else {
      moved = std::min(sectorSize_ - within, count);
      lumo::Status status = part(sector, within, moved, at);
      if (!status.ok()) return status;
    }
    at += moved;
    offset += moved;
    count -= moved;
  }
  return lumo::Status::Ok();
}

lumo::Status ServedDisk::Read(void* buffer, uint32_t count, uint64_t offset) {
  return ForEachPiece(
      static_cast<uint8_t*>(buffer), count, offset,
      [&](uint64_t sector, uint32_t sectors, uint8_t* at) {
        return ReadSectors(sector, sectors, at);
      },
      [&](uint64_t sector, uint32_t within, uint32_t length, uint8_t* at) {
        uint8_t* whole = SectorBuffer(sectorSize_);
        lumo::Status read = ReadSectors(sector, 1, whole);
        if (read.ok()) std::memcpy(at, whole + within, length);
        return read;
      });
}

lumo::Status ServedDisk::PatchSector(uint64_t sector, uint32_t within, uint32_t length,
                                     const uint8_t* bytes) {
  // The rest of the sector is read first, so that the write keeps it.
  std::lock_guard<std::mutex> turn(partialWrites_);
  uint8_t* whole = SectorBuffer(sectorSize_);
  lumo::Status read = ReadSectors(sector, 1, whole);
  if (!read.ok()) return read;
  if (bytes != nullptr) {
    std::memcpy(whole + within, bytes, length);
  } else {
    std::memset(whole + within, 0, length);
  }
  return WriteSectors(sector, 1, whole);
}

lumo::Status ServedDisk::Write(const void* buffer, uint32_t count, uint64_t offset, bool durable) {
  lumo::Status written = ForEachPiece(
      static_cast<const uint8_t*>(buffer), count, offset,
      [&](uint64_t sector, uint32_t sectors, const uint8_t* at) {
        return WriteSectors(sector, sectors, at);
      },
      [&](uint64_t sector, uint32_t within, uint32_t length, const uint8_t* at) {
        return PatchSector(sector, within, length, at);
      });
  if (!written.ok() || !durable || count == 0) return written;
  const uint64_t first = offset / sectorSize_;
  const uint64_t end = (offset + count + sectorSize_ - 1) / sectorSize_;
  lumo::Status synced = disk_->FlushRange(first, end - first);
  if (synced.ok()) return synced;
  return Fail(synced, "making the write at byte " + std::to_string(offset) + " of " + path_ +
                          " durable failed");
}

lumo::Status ServedDisk::Flush() {
  lumo::Status flushed = disk_->Flush();
  if (flushed.ok()) return flushed;
  return Fail(flushed, "flushing " + path_ + " failed");
}

lumo::Status ServedDisk::Map(uint32_t count, uint64_t offset, bool firstOnly,
                             std::vector<Extent>* extents) {
  extents->clear();
  const uint64_t first = offset / sectorSize_;
  const uint64_t end =
      std::min<uint64_t>((offset + count + sectorSize_ - 1) / sectorSize_, size_ / sectorSize_);
  // A client that takes only the first extent asks again at its end: mapping
  // all the rest each time would make a whole copy quadratic. Windows of
  // doubling size are mapped one after another until the first extent ends.
  uint64_t window = end - first;
  if (firstOnly) window = std::max<uint64_t>(kFirstMapBytes / sectorSize_, 1);
  for (uint64_t at = first; at < end; window *= 2) {
    const uint64_t n = std::min(window, end - at);
    lumo::Status mapped = MapWindow(at, n, extents);
    if (!mapped.ok()) return mapped;
    at += n;
    if (extents->size() > 1) break;
  }
  return lumo::Status::Ok();
}

// Appends the extents of [first, first + count) to `*extents`.
lumo::Status ServedDisk::MapWindow(uint64_t first, uint64_t count, std::vector<Extent>* extents) {
  const bool own = CountsOnlyOwnImages();
  const lumo::Status mapped = disk_->Map(first, count, &t_ranges, own);
  if (!mapped.ok()) return Fail(mapped, "mapping the sectors of " + path_ + " failed");
  for (const lumo::MappedRange& range : t_ranges) {
    const bool allocated = range.allocated && (!own || IsOwnImage(range.image));
    const Extent extent = {range.start * sectorSize_, range.count * sectorSize_, allocated};
    // Ranges from different images meet as one extent for the client.
    if (!extents->empty() && extents->back().allocated == extent.allocated) {
      extents->back().length += extent.length;
    } else {
      extents->push_back(extent);
    }
  }
  return lumo::Status::Ok();
}

lumo::Status ServedDisk::Trim(uint32_t count, uint64_t offset) {
  const uint64_t first = lumo::DivRoundUp(offset, sectorSize_);
  const uint64_t end = (offset + count) / sectorSize_;
  if (first >= end) return lumo::Status::Ok();
  lumo::Status trimmed = disk_->Discard(first, end - first);
  if (trimmed.ok()) return trimmed;
  return Fail(trimmed, "trimming " + std::to_string(end - first) + " sectors at sector " +
                           std::to_string(first) + " failed");
}

lumo::Status ServedDisk::ZeroPart(uint64_t sector, uint32_t within, uint32_t length, bool fast) {
  // A sector that no image of the chain holds reads as zeros already.
  lumo::Status quick = disk_->Zero(sector, 1, false, true);
  if (quick.ok() || (fast && quick.code() == lumo::kNotSupportedCode)) return quick;
  if (quick.code() != lumo::kNotSupportedCode) {
    return Fail(quick, "zeroing sector " + std::to_string(sector) + " failed");
  }
  return PatchSector(sector, within, length, nullptr);
}

lumo::Status ServedDisk::Zero(uint32_t count, uint64_t offset, bool mayTrim, bool fast) {
  const uint64_t end = offset + count;
  const uint64_t first = lumo::DivRoundUp(offset, sectorSize_);  // first whole sector
  const uint64_t last = end / sectorSize_;                       // after the whole sectors
  // The parts first: under `fast` they change nothing when they pass, so a
  // refusal of the whole sectors after them leaves everything as it was.
  const uint32_t head = static_cast<uint32_t>(offset % sectorSize_);
  if (head != 0) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(sectorSize_ - head, count));
    lumo::Status zeroed = ZeroPart(offset / sectorSize_, head, length, fast);
    if (!zeroed.ok()) return zeroed;
  }
  const uint32_t tail = static_cast<uint32_t>(end % sectorSize_);
  if (tail != 0 && last >= first) {
    lumo::Status zeroed = ZeroPart(last, 0, tail, fast);
    if (!zeroed.ok()) return zeroed;
  }
  if (first >= last) return lumo::Status::Ok();
  lumo::Status zeroed = disk_->Zero(first, last - first, mayTrim, fast);
  if (zeroed.ok() || zeroed.code() == lumo::kNotSupportedCode) return zeroed;
  return Fail(zeroed, "zeroing " + std::to_string(last - first) + " sectors at sector " +
                          std::to_string(first) + " failed");
}

void ServedDisk::CountOnlyImages(const std::vector<std::string>& images) {
  ownImages_.clear();
  for (const std::string& image : images) ownImages_.push_back(CanonicalPath(image));
}

bool ServedDisk::IsOwnImage(const std::string& image) {
  // A disk has few images and a request meets one or two of them.
  std::lock_guard<std::mutex> cache(ownCache_);
  if (image == lastImage_) return lastImageOwn_;
  lastImage_ = image;
  lastImageOwn_ =
      std::find(ownImages_.begin(), ownImages_.end(), CanonicalPath(image)) != ownImages_.end();
  return lastImageOwn_;
}

}  // namespace lumo_nbd
