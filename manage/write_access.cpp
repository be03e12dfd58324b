#include "manage/write_access.h"

#include <string>
#include <utility>

#include "common/guid.h"
#include "common/utf8.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "manage/system_error_text.h"

namespace lumo {

bool OpenDiskImages(CLumoFile& disk) {
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    CLumoFileBase* image = disk.ImageOf(i);
    if (image != nullptr && !image->Open()) return false;
    disk.KeepOpenWithinBound(i);
  }
  return true;
}

bool DiskTakesWrites(CLumoFile& disk) {
  // The disk itself is read-only for a snapshot that has a child: a write
  // beneath the child would change what the child reads.
  if (!disk.IsOpen() || disk.IsReadOnly()) return false;
  if (!OpenDiskImages(disk)) return false;
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    const CLumoFileBase* image = disk.ImageOf(i);
    if (image != nullptr && image->IsReadOnly()) return false;
  }
  return true;
}

namespace {

WriteVerdict Refused(int32_t code, std::string message) {
  WriteVerdict verdict;
  verdict.code = code;
  verdict.message = std::move(message);
  return verdict;
}

// Why the image the disk holds refuses writes; writable when it does not.
WriteVerdict JudgeImage(const CLumoFile& disk, const CLumoFileBase& image) {
  const std::string name = "the image file " + Utf8String(disk.ImageFilePath(image));
  if (!image.IsOpen()) return Refused(ERR_OPEN_FAILED, name + " could not be opened");
  if (!image.IsReadOnly()) return WriteVerdict{true, 0, std::string()};
  const uint32_t refusal = image.WriteRefusal();
  if (refusal == ERROR_SHARING_VIOLATION) {
    return Refused(kSharingViolationCode, name + " is in use by another program");
  }
  if (refusal == ERROR_ACCESS_DENIED) {
    return Refused(static_cast<int32_t>(refusal),
                   "permission denied: " + name + " cannot be opened for writing");
  }
  if (refusal != 0) {
    return Refused(static_cast<int32_t>(refusal),
                   name + " cannot be opened for writing: " + SystemErrorText(refusal));
  }
  if (image.InUse()) {
    return Refused(ERR_READ_ONLY, name +
                                      " is marked in use (a program that wrote it did not close "
                                      "it); \"lumo check --repair\" clears the mark");
  }
  std::string message = name + " " + image.ReadOnlyReason();
  if (image.HasDamagedTable()) {
    message += "; \"lumo check --repair\" mends it";
  }
  return Refused(ERR_READ_ONLY, message);
}

// The image file the top snapshot of the disk's chain reads, relative to the
// bundle; empty when no record names it.
std::string TopImageName(const CLumoFile& disk, const char* topGuid) {
  if (disk.ImageCount() == 0) return std::string();
  const CDynArray<tag_ParallelsDiskImageInfo>& records = disk.ImageOf(0)->ImageRecords();
  tag_ParallelsDiskImageInfo record;
  for (int32_t i = 0; i < records.GetCount(); ++i) {
    records.GetAt(i, &record);
    if (GuidEqual(record.guid, topGuid)) return record.fileName;
  }
  return std::string();
}

// A file without its write mark refuses any writer; nothing else is told
// by an image opened for reading alone.
WriteVerdict JudgeImageOpenedForReading(const CLumoFile& disk, const CLumoFileBase& image) {
  const WCHAR* path = disk.ImageFilePath(image);
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return Refused(
        static_cast<int32_t>(ERROR_ACCESS_DENIED),
        "permission denied: the image file " + Utf8String(path) + " cannot be opened for writing");
  }
  return WriteVerdict{true, 0, std::string()};
}

WriteVerdict Judge(const CLumoFile& disk, bool thisOpen) {
  if (!disk.IsOpen()) return Refused(ERR_OPEN_FAILED, "the disk is not open");
  if (thisOpen && disk.OpensForReading()) {
    return Refused(ERR_READ_ONLY, "the disk was opened for reading only");
  }
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    const CLumoFileBase* image = disk.ImageOf(i);
    if (image == nullptr) continue;
    WriteVerdict verdict = !thisOpen && image->ReadOnlyByChoice()
                               ? JudgeImageOpenedForReading(disk, *image)
                               : JudgeImage(disk, *image);
    if (!verdict.writable) return verdict;
  }
  if (!disk.RefusesWritesItself()) return WriteVerdict{true, 0, std::string()};
  // Every image takes writes, so the disk's own read-only mark is the chain:
  // the opened snapshot has a child.
  char opened[64] = {};
  WideToUtf8(opened, sizeof opened, disk.SnapshotGuid());
  const CDynArray<tag_ParallelsDiskSnapshots>& snapshots = disk.Snapshots();
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i + 1 < snapshots.GetCount(); ++i) {
    snapshots.GetAt(i, &link);
    if (!GuidEqual(link.guid, opened)) continue;
    snapshots.GetAt(snapshots.GetCount() - 1, &link);
    const std::string top = TopImageName(disk, link.guid);
    return Refused(ERR_READ_ONLY, std::string("the snapshot ") + opened +
                                      " is an older one with a child: a write beneath the child "
                                      "would change what it reads; open the top image " +
                                      (top.empty() ? std::string("of ") + link.guid : top) +
                                      " (or the bundle) instead");
  }
  // The disk's own file was refused to writing (a lone image reads through
  // its handle): for want of permission, or held by another program.
  const DWORD attributes = GetFileAttributesW(disk.Path());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return Refused(
        static_cast<int32_t>(ERROR_ACCESS_DENIED),
        "permission denied: " + Utf8String(disk.Path()) + " cannot be opened for writing");
  }
  return Refused(ERR_READ_ONLY,
                 "the disk's files can only be opened for reading: they are in use by "
                 "another program, or the system refused to open them for writing");
}

}  // namespace

WriteVerdict JudgeWriteAccess(const CLumoFile& disk) { return Judge(disk, true); }

WriteVerdict JudgeWriterAccess(const CLumoFile& disk) { return Judge(disk, false); }

}  // namespace lumo
