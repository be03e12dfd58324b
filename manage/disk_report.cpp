/*
 * Builds a DiskReport by reading the descriptor, opening the disk, then walking its images, the
 * storages that have no image, and the snapshot chain. The helpers add to one shared report, so
 * trouble with the descriptor or with one image becomes a sentence in `warnings` and the walk goes
 * on; only a disk that does not open makes the call fail. Images of the opened snapshot go into
 * `storages` first, because the later pass over the storage records skips each start already
 * listed there.
 */
#include "manage/disk_report.h"

#include <memory>
#include <unordered_set>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/disk_descriptor.h"
#include "disk/descriptor_file.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "manage/disk_check.h"
#include "manage/disk_describe.h"
#include "manage/image_extension.h"
#include "manage/write_access.h"

namespace lumo {
namespace {

const char kWayOut[] = "\"lumo check --repair\" mends it once no program has the disk open";

// A look at the file's length, beside whatever handle holds it (a lone
// image is the file the disk itself holds open).
uint64_t FileBytes(const WCHAR* path) {
  ScopedHandle file(OpenForShare(path, SharePolicy::kReaderBesideWriter));
  LARGE_INTEGER size;
  // An absent or unreadable length gives 0, which a caller cannot tell from an empty file.
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

// Two outcomes are told apart: DescribeExtension returning false means the extension could not be
// read, while a filled `problem` means it was read but its bitmaps are unusable. Either way only a
// warning is added and the storage is still reported.
void Extension(CLumoFileBase* image, const std::string& shown, ExtensionReport* extension,
               DiskReport* out) {
  if (!DescribeExtension(*image, extension)) {
    out->warnings.push_back("the format extension of " + shown + " cannot be read");
    return;
  }
  if (!extension->problem.empty()) {
    out->warnings.push_back("in " + shown + ", " + extension->problem +
                            "; its bitmaps cannot be used, and \"lumo check --repair\" drops it "
                            "once no program has the disk open");
  }
}

// Fills the report in stages and returns early with what is known so far. The initial kind
// "missing" stands when the file is absent, and "unreadable" replaces it when the image does not
// open.
StorageReport Storage(const CLumoFile& disk, CLumoFileBase* image, DiskReport* out) {
  const WCHAR* path = disk.ImageFilePath(*image);
  StorageReport storage{
      image->StartSector(), image->EndSector(), Utf8String(path), "missing", 0, 0, false, false,
      std::string()};
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
    // `end` is exclusive, so a storage from 0 to 4096 is told as "sectors 0 to 4095".
    out->warnings.push_back("the image file " + storage.image + " is missing: sectors " +
                            std::to_string(storage.start) + " to " +
                            std::to_string(storage.end - 1) + " cannot be read");
    return storage;
  }
  // Taken before the open, so that an unreadable image still reports its size.
  storage.bytes = FileBytes(path);
  if (!image->Open()) {
    out->warnings.push_back("the image file " + storage.image + " cannot be opened; " +
                            "\"lumo check\" tells what is wrong with it");
    storage.kind = "unreadable";
    return storage;
  }
  const bool expanding = image->IsExpanding();
  storage.kind = expanding ? "expanding" : "plain";
  storage.blockSectors = expanding ? image->BlockSectors() : 0;
  // A plain image is not asked for an extension and keeps the default, `present` false.
  if (expanding) Extension(image, storage.image, &storage.extension, out);
  storage.inUse = image->InUse();
  // A disk opened for reading judges its images by what it found, not by
  // its own choice to read.
  storage.readOnly = image->IsReadOnly() && !(disk.OpensForReading() && image->ReadOnlyByChoice());
  storage.readOnlyReason = image->ReadOnlyReason();
  // Nor did it ask for write access, so the file's own mark says whether it
  // would be granted.
  const DWORD attributes = GetFileAttributesW(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the comparison a failed query would pass
  // for a read-only file.
  if (disk.OpensForReading() && !storage.readOnly && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    storage.readOnly = true;
    storage.readOnlyReason = "can only be opened for reading";
  }
  // Parents are set up as their child opens: each one opened reaches the next.
  for (CLumoFileBase* parent = image->Parent(); parent != nullptr; parent = parent->Parent()) {
    // Looked for before the open, so that a missing parent gets its own warning. The walk ends
    // there, as nothing older can be reached through it.
    if (GetFileAttributesW(parent->Path()) == INVALID_FILE_ATTRIBUTES) {
      out->warnings.push_back(
          "the image file " + Utf8String(parent->Path()) +
          " of an earlier snapshot is missing: sectors it holds cannot be read");
      break;
    }
    if (!parent->Open()) break;
  }
  if (storage.inUse) {
    out->warnings.push_back("the image file " + storage.image +
                            " is marked in use (\"Ynot\"), so the disk refuses writes; if no "
                            "program has it open, a program that had it open was stopped: " +
                            kWayOut);
  }
  return storage;
}

// Marks the snapshot whose GUID matches the disk's as opened and the last entry as top. With three
// snapshots index 2 is the top, whichever one was opened.
void Chain(const CLumoFile& disk, DiskReport* out) {
  char opened[64] = {};
  WideToUtf8(opened, sizeof opened, disk.SnapshotGuid());
  const CDynArray<tag_ParallelsDiskSnapshots>& snapshots = disk.Snapshots();
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < snapshots.GetCount(); ++i) {
    snapshots.GetAt(i, &link);
    out->chain.push_back(SnapshotReport{link.guid, link.parentGuid, GuidEqual(link.guid, opened),
                                        i == snapshots.GetCount() - 1});
  }
}

// An empty message means the disk can be written; DescribeDisk derives `readOnly` from that.
std::string ReadOnlyReason(const CLumoFile& disk) { return JudgeWriterAccess(disk).message; }

// The descriptor's own account: its UID, and whether it was missing or
// refused. Read before the disk opens, which keeps the descriptor to itself.
void Descriptor(const WCHAR* diskPath, DiskReport* out) {
  std::unique_ptr<WCHAR[]> path(new WCHAR[kPathUnits]());
  if (!DescriptorPathBeside(diskPath, path.get())) return;
  if (GetFileAttributesW(path.get()) == INVALID_FILE_ATTRIBUTES) {
    // Other disks without a descriptor get no warning; their `uid` just stays empty.
    if (IsBundleWithPieces(diskPath)) {
      out->warnings.push_back("the bundle has no descriptor " + Utf8String(path.get()) +
                              " (a creation that was stopped leaves it so); the disk was opened "
                              "from its image file names");
    }
    return;
  }
  ScopedHandle file(OpenExistingFileForReading(path.get()));
  DiskDescriptor value;
  if (!file.valid() || !ReadDescriptorFile(file.get(), &value)) {
    out->warnings.push_back("the descriptor " + Utf8String(path.get()) +
                            " was refused; the disk was opened from its image file names. "
                            "\"lumo check\" tells more");
    return;
  }
  out->uid = value.uid;
}

}  // namespace

bool DescribeDisk(const WCHAR* path, DiskReport* out) {
  std::unique_ptr<CLumoFile> opened;
  if (DescribeDisk(path, out, &opened, true)) return true;
  StoreError(ERR_OPEN_FAILED);
  return false;
}

// Adds to `*out` without clearing it, so pass a fresh report. After a failed open it may already
// hold the UID or a warning from the descriptor.
bool DescribeDisk(const WCHAR* path, DiskReport* out, std::unique_ptr<CLumoFile>* opened,
                  bool forReading) {
  Descriptor(path, out);
  // Built unopened, because extensions must be accepted and the access mode chosen before any file
  // is opened.
  opened->reset(new CLumoFile(path, nullptr, CLumoFile::Unopened{}));
  (*opened)->AcceptExtensions();
  if (forReading) {
    (*opened)->OpenForReading();
  } else {
    (*opened)->Open();
  }
  const CLumoFile& disk = **opened;
  // The results of both opens above are ignored; this check alone decides.
  if (!disk.IsOpen()) return false;
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    out->storages.push_back(Storage(disk, disk.ImageOf(i), out));
  }
  // Storages of the descriptor that hold no image of the opened snapshot.
  std::unordered_set<uint64_t> held;
  for (const StorageReport& storage : out->storages) held.insert(storage.start);
  tag_ParallelsDiskStorageData record;
  // With images starting at 0 and 4096 and records at 0, 4096, 8192 and 8192, the first two are
  // skipped, the third is reported as missing and the fourth is skipped, as its start was just
  // inserted.
  for (int32_t i = 0; i < disk.Storages().GetCount(); ++i) {
    disk.Storages().GetAt(i, &record);
    // Told once for each start, as the storages reported so far stand.
    if (!held.insert(record.start).second) continue;
    out->storages.push_back(StorageReport{record.start, record.extent, "", "missing",
                                          static_cast<uint32_t>(record.blockSize), 0, false, false,
                                          std::string()});
    out->warnings.push_back("storage " + std::to_string(i) +
                            " has no image of the opened snapshot");
  }
  Chain(disk, out);
  out->readOnlyReason = ReadOnlyReason(disk);
  out->readOnly = !out->readOnlyReason.empty();
  return true;
}

}  // namespace lumo
