#include "tools/nbdkit/served_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "manage/allocation_map.h"
#include "manage/disk_flush.h"
#include "manage/write_access.h"
#include "tools/lumo/error_names.h"
#include "tools/lumo/host_object.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/system.h"

namespace lumo_nbd {
namespace {

// System codes the library passes on, in Windows numbering.
constexpr int32_t kLockViolation = 33;
constexpr int32_t kHandleDiskFull = 39;
constexpr int32_t kDiskFull = 112;

// Bytes per slot call at most: far below the 4 GiB a request may not reach,
// and no less than any request nbdkit passes on.
constexpr uint64_t kMaxRequestBytes = 64u << 20;

// Requests are serialised across every connection, so lumo's one error cell
// serves all.
bool Fail(Failure* failure, const std::string& what) {
  const int32_t code = lumo_cli::ErrorCellCode();
  failure->error = ErrnoForCode(code);
  failure->message = what + ": " + lumo_cli::DescribeErrorCode(code);
  return false;
}

}  // namespace

int ErrnoForCode(int32_t code) {
  switch (code) {
    case ERR_READ_ONLY:
      return EROFS;
    case kDiskFull:
    case kHandleDiskFull:
      return ENOSPC;
    case lumo_cli::kSharingViolation:
    case kLockViolation:
      return EBUSY;
    default:
      return EIO;
  }
}

ServedDisk::~ServedDisk() {
  Failure ignored;
  Close(&ignored);
}

bool ServedDisk::Open(const std::string& path, bool readOnly, Failure* failure) {
  path_ = path;
  lumo_cli::LumoPath wide;
  try {
    wide = lumo_cli::ToLumoPath(lumo_cli::fs::path(path));
  } catch (const std::exception& error) {
    failure->error = EINVAL;
    failure->message = error.what();
    return false;
  }
  lumo_cli::ClearErrorCell();
  object_ = readOnly ? lumo::CreateReadingObject(wide.c_str())
                     : CreateLumoIOObject(wide.c_str(), nullptr);
  if (object_ == nullptr) {
    Fail(failure, "cannot open the disk " + path);
    if (failure->error == EBUSY) failure->message += "; another program is using the disk";
    return false;
  }
  disk_ = lumo::DiskOfObject(object_);
  IODiskInfo info;
  sectorSize_ = static_cast<uint32_t>(object_->slots->GetSectorSize(object_));
  if (disk_ == nullptr || object_->slots->GetDiskInfo(object_, &info) != 1 || sectorSize_ == 0 ||
      sectorSize_ > kMaxRequestBytes) {
    failure->error = EIO;
    failure->message = "the disk " + path + " has a sector size of " +
                       std::to_string(sectorSize_) + " bytes, which cannot be served";
    return false;
  }
  // The size is told to clients as a signed 64-bit byte count.
  if (info.totalSectors > static_cast<uint64_t>(INT64_MAX) / sectorSize_) {
    failure->error = EIO;
    failure->message = "the disk " + path + " is too large to be served";
    return false;
  }
  size_ = info.totalSectors * sectorSize_;
  lumo_cli::ClearErrorCell();
  // A missing or damaged image fails the start, not the first request.
  if (!lumo::OpenDiskImages(*disk_)) return Fail(failure, "cannot open the images of " + path);
  writable_ = lumo::DiskTakesWrites(*disk_);
  sector_.assign(sectorSize_, 0);
  return true;
}

bool ServedDisk::Close(Failure* failure) {
  if (object_ == nullptr) return true;
  lumo_cli::ClearErrorCell();
  object_->slots->Close(object_);
  const bool closed = lumo_cli::ErrorCellCode() == 0;
  object_->slots->Destroy(object_, 1);
  object_ = nullptr;
  disk_ = nullptr;
  if (!closed) return Fail(failure, "writing back the images of " + path_ + " failed");
  return true;
}

bool ServedDisk::ReadSectors(uint64_t sector, uint32_t count, void* buffer, Failure* failure) {
  lumo_cli::ClearErrorCell();
  if (object_->slots->ReadSectors(object_, sector, count, buffer) == 1) return true;
  return Fail(failure, "reading " + std::to_string(count) + " sectors at sector " +
                           std::to_string(sector) + " failed");
}

bool ServedDisk::WriteSectors(uint64_t sector, uint32_t count, const void* data,
                              Failure* failure) {
  lumo_cli::ClearErrorCell();
  if (object_->slots->WriteSectors(object_, sector, count, data) == 1) return true;
  return Fail(failure, "writing " + std::to_string(count) + " sectors at sector " +
                           std::to_string(sector) + " failed");
}

template <typename Byte, typename Whole, typename Part>
bool ServedDisk::ForEachPiece(Byte* at, uint32_t count, uint64_t offset, Whole whole, Part part) {
  while (count != 0) {
    const uint64_t sector = offset / sectorSize_;
    const uint32_t within = static_cast<uint32_t>(offset % sectorSize_);
    uint32_t moved;
    if (within == 0 && count >= sectorSize_) {
      const uint32_t sectors = static_cast<uint32_t>(
          std::min<uint64_t>(count, kMaxRequestBytes) / sectorSize_);
      if (!whole(sector, sectors, at)) return false;
      moved = sectors * sectorSize_;
    } else {
      moved = std::min(sectorSize_ - within, count);
      if (!part(sector, within, moved, at)) return false;
    }
    at += moved;
    offset += moved;
    count -= moved;
  }
  return true;
}

bool ServedDisk::Read(void* buffer, uint32_t count, uint64_t offset, Failure* failure) {
  return ForEachPiece(
      static_cast<uint8_t*>(buffer), count, offset,
      [&](uint64_t sector, uint32_t sectors, uint8_t* at) {
        return ReadSectors(sector, sectors, at, failure);
      },
      [&](uint64_t sector, uint32_t within, uint32_t length, uint8_t* at) {
        if (!ReadSectors(sector, 1, sector_.data(), failure)) return false;
        std::memcpy(at, sector_.data() + within, length);
        return true;
      });
}

bool ServedDisk::Write(const void* buffer, uint32_t count, uint64_t offset, Failure* failure) {
  return ForEachPiece(
      static_cast<const uint8_t*>(buffer), count, offset,
      [&](uint64_t sector, uint32_t sectors, const uint8_t* at) {
        return WriteSectors(sector, sectors, at, failure);
      },
      // The rest of the sector is read first, so that the write keeps it.
      [&](uint64_t sector, uint32_t within, uint32_t length, const uint8_t* at) {
        if (!ReadSectors(sector, 1, sector_.data(), failure)) return false;
        std::memcpy(sector_.data() + within, at, length);
        return WriteSectors(sector, 1, sector_.data(), failure);
      });
}

bool ServedDisk::Flush(Failure* failure) {
  lumo_cli::ClearErrorCell();
  if (lumo::FlushDisk(*disk_)) return true;
  return Fail(failure, "flushing " + path_ + " failed");
}

bool ServedDisk::Map(uint32_t count, uint64_t offset, std::vector<Extent>* extents,
                     Failure* failure) {
  extents->clear();
  const uint64_t first = offset / sectorSize_;
  const uint64_t end = std::min<uint64_t>((offset + count + sectorSize_ - 1) / sectorSize_,
                                          size_ / sectorSize_);
  if (first >= end) return true;
  lumo_cli::ClearErrorCell();
  if (!lumo::MapDisk(*disk_, first, end - first, &ranges_, false)) {
    return Fail(failure, "mapping the sectors of " + path_ + " failed");
  }
  for (const lumo::MappedRange& range : ranges_) {
    const Extent extent = {range.start * sectorSize_, range.count * sectorSize_, range.allocated};
    // Ranges from different images meet as one extent for the client.
    if (!extents->empty() && extents->back().allocated == extent.allocated) {
      extents->back().length += extent.length;
    } else {
      extents->push_back(extent);
    }
  }
  return true;
}

}  // namespace lumo_nbd
