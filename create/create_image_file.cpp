#include <cstring>
#include <memory>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "create/disk_creation.h"
#include "create/new_disk_layout.h"

namespace {

// The image file being written. It is closed on every path out, and deleted
// unless it was completed, also when an allocation failure unwinds past it.
class NewImageFile {
 public:
  explicit NewImageFile(const WCHAR* name) : name_(name) {}
  NewImageFile(const NewImageFile&) = delete;
  NewImageFile& operator=(const NewImageFile&) = delete;
  ~NewImageFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!complete_) DeleteFileW(name_);
  }

  // Written anew, replacing any file of the name; nobody else may open it.
  bool Create() {
    handle_ =
        lumo::OpenForShare(name_, lumo::SharePolicy::kExclusive, lumo::Creation::kCreateAlways);
    return handle_ != INVALID_HANDLE_VALUE;
  }

  // A write that reports fewer bytes than asked leaves the image incomplete,
  // so it fails like a write the system refuses.
  bool WriteAt(uint64_t offset, const void* data, DWORD bytes) {
    return lumo::WriteAt(handle_, offset, data, bytes);
  }

  // Durable before it counts as made.
  bool Flush() { return FlushFileBuffers(handle_) != FALSE; }

  void MarkComplete() { complete_ = true; }

 private:
  const WCHAR* name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool complete_ = false;
};

// How writing an image's bytes ended.
enum class Written { kDone, kFailed, kStopped };

// Percentage of the disk written before the chunk or image just finished.
uint32_t Percentage(uint64_t created, uint64_t total) {
  if (total == 0) return 100;
  const uint64_t percent = created * 100 / total + 1;
  return percent > 100 ? 100 : static_cast<uint32_t>(percent);
}

// Fills `image` for the file named by `path`. False when the name has no
// last component, or its UTF-8 form does not fit the record or would name
// another file (a text that does not survive the conversion).
bool DescribeImage(const WCHAR* path, bool plain, tag_ParallelsDiskImageInfo* image) {
  std::memset(image, 0, sizeof *image);
  if (lumo::DirectoryLength(path) < 0) return false;
  const WCHAR* name = lumo::LastComponent(path);
  if (lumo::Utf8LengthOf(name) + 1 > sizeof image->fileName) return false;
  lumo::WideToUtf8(image->fileName, sizeof image->fileName, name);
  WCHAR back[sizeof image->fileName + 1] = {};
  lumo::Utf8ToWide(back, sizeof image->fileName + 1, image->fileName);
  if (image->fileName[0] == 0 || !lumo::WideEqual(back, name)) return false;
  std::memcpy(image->guid, lumo::kBaseSnapshotGuid, sizeof lumo::kBaseSnapshotGuid);
  image->type = plain ? IMAGE_PLAIN : IMAGE_COMPRESSED;
  return true;
}

// Writes every sector of a plain image as zeros, a block at a time, asking
// `progress` after each block.
Written WritePlainImage(NewImageFile& file, uint64_t sectors, ProgressCallback progress,
                        uint64_t* created, uint64_t total) {
  constexpr uint64_t kChunkSectors = lumo::kNewBlockSectors;
  std::unique_ptr<uint8_t[]> zeros(new uint8_t[kChunkSectors * lumo::kNewSectorSize]());
  uint64_t p = 0;
  do {
    const uint64_t n = sectors - p < kChunkSectors ? sectors - p : kChunkSectors;
    if (!file.WriteAt(p * lumo::kNewSectorSize, zeros.get(),
                      static_cast<DWORD>(n * lumo::kNewSectorSize))) {
      return Written::kFailed;
    }
    p += n;
    if (progress != nullptr && progress(Percentage(*created, total)) == 0) return Written::kStopped;
    *created += n;
  } while (p < sectors);
  return Written::kDone;
}

// Writes the header and an empty table of an expanding image, then asks
// `progress` once.
Written WriteExpandingImage(NewImageFile& file, const uint8_t* header, uint64_t sectors,
                            ProgressCallback progress, uint64_t* created, uint64_t total) {
  const uint64_t dataBytes =
      static_cast<uint64_t>(lumo::LoadLe32(header + lumo::kOffDataOffset)) * lumo::kNewSectorSize;
  const uint64_t tableBytes = dataBytes - lumo::kBatOffset;
  std::unique_ptr<uint8_t[]> zeros(new uint8_t[tableBytes]());
  if (!file.WriteAt(0, header, lumo::kHeaderSize) ||
      !file.WriteAt(lumo::kBatOffset, zeros.get(), static_cast<DWORD>(tableBytes))) {
    return Written::kFailed;
  }
  if (progress != nullptr && progress(Percentage(*created, total)) == 0) return Written::kStopped;
  *created += sectors;
  return Written::kDone;
}

}  // namespace

int32_t CDiskCreation::CreateImageFile(uint32_t index, uint64_t sectors,
                                       ProgressCallback progress) {
  const bool plain = m_disk.m_preallocate != 0;
  uint8_t header[lumo::kHeaderSize];
  if (!plain && !lumo::BuildExpandingHeader(sectors, m_disk.m_split != 0, header)) return 0;

  WCHAR guid[lumo::kGuidFieldBytes] = {};
  lumo::Utf8ToWide(guid, lumo::kGuidFieldBytes, lumo::kBaseSnapshotGuid);
  std::unique_ptr<WCHAR[]> name(new WCHAR[lumo::kPathUnits]());
  // A name that would be cut, or that no record could hold, is refused
  // before anything exists under it.
  if (!lumo::FormatPieceName(name.get(), lumo::kPathUnits, m_disk.m_path, index, guid)) return 0;
  tag_ParallelsDiskImageInfo image;
  if (!DescribeImage(name.get(), plain, &image)) return 0;
  // Written under its staged name: the piece's own name appears only when
  // the whole disk is done.
  std::unique_ptr<WCHAR[]> staged(new WCHAR[lumo::kPathUnits]());
  if (!StagedName(name.get(), staged.get())) return 0;

  NewImageFile file(staged.get());
  if (!file.Create()) {
    lumo::StoreLastSystemError();
    return 0;
  }

  // Recorded before any byte is written: a failure later leaves the record
  // for the driver's close to free.
  auto images = std::make_unique<CDynArray<tag_ParallelsDiskImageInfo>>();
  if (images->Append(&image) < 0) return 0;
  const tag_ParallelsDiskStorageData storage = {
      m_disk.m_createdSectors, sectors, static_cast<int32_t>(lumo::kNewBlockSectors), images.get()};
  if (m_disk.m_storageList.Append(&storage) < 0) return 0;
  (void)images.release();  // the list's record owns it now

  const Written written =
      plain ? WritePlainImage(file, sectors, progress, &m_disk.m_createdSectors,
                              m_disk.m_totalSectors)
            : WriteExpandingImage(file, header, sectors, progress, &m_disk.m_createdSectors,
                                  m_disk.m_totalSectors);
  // The system's code, so that a host can tell a full file system from a
  // cancel, which leaves the cell alone.
  if (written == Written::kFailed) lumo::StoreLastSystemError();
  if (written != Written::kDone) return 0;
  if (!file.Flush()) {
    lumo::StoreLastSystemError();
    return 0;
  }
  file.MarkComplete();
  return 1;
}
