#include "manage/snapshot_create.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/rounding.h"
#include "common/sizes.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "create/new_disk_layout.h"
#include "descriptor/descriptor_edit.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"

namespace lumo {

namespace {

// The header of an empty child as creation writes a new image, for the
// storage's length and the parent's block and sector sizes. False when its
// table would not fit the format.
bool BuildChildHeader(uint64_t sectors, uint32_t blockSectors, uint32_t sectorSize, bool split,
                      uint8_t header[kHeaderSize]) {
  uint64_t rounded = 0;
  if (!RoundDiskSize(sectors, &rounded) || !BuildExpandingHeader(rounded, split, header)) {
    return false;
  }
  const uint64_t entries = DivRoundUp(sectors, blockSectors);
  const uint64_t blockBytes = static_cast<uint64_t>(blockSectors) * sectorSize;
  const bool ext = std::memcmp(header + kOffMagic, kMagicWithoutFreeSpaceExt, kMagicSize) == 0;
  // Blocks start on a 1 MiB boundary, and on a whole block where the table
  // counts blocks.
  const uint64_t dataBytes =
      RoundUp(RoundUp(TableEnd(0) + 4 * entries, kMiB), ext ? blockBytes : sectorSize);
  if (entries > UINT32_MAX || dataBytes / sectorSize > UINT32_MAX || dataBytes > UINT32_MAX) {
    return false;
  }
  StoreLe32(header + kOffSectorsPerBlock, blockSectors);
  StoreLe32(header + kOffBatEntries, static_cast<uint32_t>(entries));
  StoreLe64(header + kOffTotalSectors, sectors);
  StoreLe32(header + kOffDataOffset, static_cast<uint32_t>(dataBytes / sectorSize));
  return true;
}

// Writes a new image file: header, an empty table and the space up to the
// data area, flushed. Never replaces a file of that name. The file stays
// open, unshared, in `*held`: until the descriptor names it, nobody else
// may open or remove it.
bool WriteChildImage(const WCHAR* path, const uint8_t header[kHeaderSize], uint32_t sectorSize,
                     std::unique_ptr<ScopedHandle>* held) {
  const uint64_t dataBytes = static_cast<uint64_t>(LoadLe32(header + kOffDataOffset)) * sectorSize;
  std::vector<uint8_t> bytes(static_cast<size_t>(dataBytes), 0);
  std::copy(header, header + kHeaderSize, bytes.begin());
  ScopedHandle file(OpenForShare(path, SharePolicy::kExclusive, Creation::kCreateNew));
  if (!file.valid()) return false;
  if (WriteAt(file.get(), 0, bytes.data(), static_cast<uint32_t>(bytes.size())) &&
      FlushFileBuffers(file.get())) {
    *held = std::make_unique<ScopedHandle>(file.release());
    return true;
  }
  const DWORD code = GetLastError();
  CloseHandle(file.release());
  DeleteFileW(path);
  SetLastError(code);
  return false;
}

// "<base>" of the parent's "<base>.<n>.<GUID>.hds", else the disk's Name
// with ".hdd", as creation names an inner file.
std::string NameBase(const tag_ParallelsDiskImageInfo& parent, const std::string& diskName) {
  WCHAR name[sizeof parent.fileName] = {};
  Utf8ToWide(name, sizeof name / sizeof name[0], parent.fileName);
  WCHAR base[sizeof parent.fileName] = {};
  WCHAR guid[kGuidBufferUnits] = {};
  if (!ParsePieceName(name, base, sizeof base / sizeof base[0], guid)) return diskName + ".hdd";
  char text[sizeof parent.fileName * 3] = {};
  WideToUtf8(text, sizeof text, base);
  return text;
}

std::string PieceFileName(const std::string& base, int32_t index, const std::string& guid) {
  return base + "." + std::to_string(index) + "." + guid + ".hds";
}

// One planned child image, with its parent held open for reading: no
// writer may change the content that the snapshot freezes.
struct Child {
  std::unique_ptr<WCHAR[]> path;
  uint8_t header[kHeaderSize];
  std::unique_ptr<ImageEditor> parent = std::make_unique<ImageEditor>();
  std::unique_ptr<ScopedHandle> file;  // the new image, while nobody names it
};

// Plans the child of every storage; false with `*problem` set.
bool PlanChildren(const BundleDescriptor& bundle, const std::string& parentGuid,
                  const std::string& guid, std::vector<Child>* children,
                  std::vector<DescriptorImageEdit>* edits, std::string* problem) {
  for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
    const tag_ParallelsDiskStorageData storage = bundle.Storage(s);
    tag_ParallelsDiskImageInfo parent;
    if (!bundle.ImageOf(s, parentGuid, &parent)) {
      // Nothing to freeze here; the storage stays without an image.
      edits->push_back(DescriptorImageEdit{});
      if (storage.images == nullptr || storage.images->GetCount() == 0) continue;
      *problem = "storage " + std::to_string(s) + " holds no image of the newest snapshot";
      StoreError(ERR_OPEN_FAILED);
      return false;
    }
    std::unique_ptr<WCHAR[]> parentPath = bundle.PathOf(parent.fileName);
    Child child;
    ImageEditor& image = *child.parent;
    if (parentPath == nullptr || !image.Open(parentPath.get(), false, bundle.SectorSize(),
                                             static_cast<uint32_t>(storage.blockSize))) {
      *problem = std::string("the image ") + parent.fileName +
                 (GetLastError() == ERROR_SHARING_VIOLATION ? " is in use" : " cannot be read");
      return false;
    }
    const std::string file = PieceFileName(NameBase(parent, bundle.value().name), s, guid);
    child.path = bundle.PathOf(file.c_str());
    const uint64_t sectors = storage.extent > storage.start ? storage.extent - storage.start : 0;
    if (child.path == nullptr ||
        !BuildChildHeader(sectors, image.blockSectors(), bundle.SectorSize(),
                          bundle.StorageCount() > 1, child.header)) {
      *problem = "storage " + std::to_string(s) + " cannot take a snapshot image";
      StoreError(ERR_WRITE_FAILED);
      return false;
    }
    children->push_back(std::move(child));
    edits->push_back(DescriptorImageEdit{guid, IMAGE_COMPRESSED, file});
  }
  return true;
}

// Removes the first `count` children, which no descriptor names.
void RemoveChildren(std::vector<Child>* children, size_t count) {
  const DWORD code = GetLastError();
  for (size_t i = 0; i < count; ++i) {
    Child& child = (*children)[i];
    if (child.file == nullptr) continue;
    child.file.reset();
    DeleteFileW(child.path.get());
  }
  SetLastError(code);
}

}  // namespace

bool CreateSnapshot(const WCHAR* path, std::string* guid, std::string* problem) {
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kChange, problem)) return false;
  if (bundle.ChainLength() == 0) {
    *problem = "the descriptor holds no snapshot chain";
    StoreError(ERR_OPEN_FAILED);
    return false;
  }
  const std::string parentGuid = bundle.ChainGuid(bundle.ChainLength() - 1);
  // A child of an older snapshot would branch off the chain, and readers
  // follow only its first branch.
  WCHAR named[kGuidBufferUnits] = {};
  if (SnapshotGuidOfImageName(path, named)) {
    char text[kGuidBufferUnits * 3] = {};
    WideToUtf8(text, sizeof text, named);
    if (!GuidEqual(text, parentGuid.c_str())) {
      *problem = std::string("the path opens snapshot ") + text +
                 ", not the newest; a snapshot is taken of the newest";
      StoreError(ERR_READ_ONLY);
      return false;
    }
  }
  uint8_t bytes[16];
  char text[kGuidTextLength + 1];
  if (!NewRandomGuid(bytes)) {
    *problem = "the system gave no randomness for a new GUID";
    StoreLastSystemError();
    return false;
  }
  FormatGuid(bytes, text);
  const std::string newGuid = text;

  std::vector<Child> children;
  std::vector<DescriptorImageEdit> edits;
  if (!PlanChildren(bundle, parentGuid, newGuid, &children, &edits, problem)) return false;
  std::string document;
  if (!AddSnapshotToDescriptor(bundle.text().data(), bundle.text().size(), newGuid, parentGuid,
                               edits, &document)) {
    *problem = "the descriptor cannot take the new snapshot";
    StoreError(ERR_WRITE_FAILED);
    return false;
  }

  // The images are complete on disk before the descriptor names them; until
  // then they are only files nobody reads.
  size_t written = 0;
  for (; written < children.size(); ++written) {
    Child& child = children[written];
    if (!WriteChildImage(child.path.get(), child.header, bundle.SectorSize(), &child.file)) {
      break;
    }
  }
  if (written < children.size()) {
    StoreLastSystemError();
    *problem = "a new image file could not be written; the disk is as it was";
    RemoveChildren(&children, written);
    return false;
  }
  switch (bundle.Replace(document)) {
    case Replaced::kDurable:
      *guid = newGuid;
      return true;
    case Replaced::kNotDurable:
      // The new document may be the one a restart finds: its images stay.
      *problem =
          "DiskDescriptor.xml was replaced but the folder could not be flushed: after a "
          "crash the disk opens at the snapshot it had or at the new one, " +
          newGuid + "; all their files are kept";
      return false;
    case Replaced::kNo:
      break;
  }
  *problem = "DiskDescriptor.xml could not be replaced; the disk is as it was";
  RemoveChildren(&children, children.size());
  return false;
}

}  // namespace lumo
