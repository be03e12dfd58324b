/*
 * Takes a snapshot by putting an empty expanding image above the newest image of each storage that
 * has one, so that writes go to the new images and the old ones stay as they are. CreateSnapshot
 * opens the bundle for change and accepts only the newest snapshot as parent; PutNewTop does the
 * rest for it. The order is to plan everything, write the image files, then replace the
 * descriptor, which is the step that makes the snapshot exist. Until that step a failure removes
 * the new files; after it they stay.
 */
#include "manage/snapshot_create.h"

#include <memory>
#include <vector>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "descriptor/descriptor_edit.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"
#include "manage/new_image_file.h"
#include "manage/series_names.h"

namespace lumo {

namespace {

// One planned child image, with its parent held open for reading: no
// writer may change the content that the snapshot freezes.
struct Child {
  std::unique_ptr<WCHAR[]> path;
  uint8_t header[kHeaderSize];
  // Lives until PutNewTop returns, so the parents stay open while the descriptor is replaced.
  std::unique_ptr<ImageEditor> parent = std::make_unique<ImageEditor>();
  std::unique_ptr<ScopedHandle> file;  // the new image, while nobody names it
};

// Plans the child of every storage; false with `*problem` set.
bool PlanChildren(const BundleDescriptor& bundle, const std::string& parentGuid,
                  const std::string& guid, std::vector<Child>* children,
                  std::vector<DescriptorImageEdit>* edits, std::string* problem) {
  // `edits` gets one entry per storage, in storage order, an empty one where there is no image;
  // `children` skips those, so the two must not be matched by index.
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
    // extent is the end sector, so a storage from 4096 to 8192 has 4096 sectors; an end at or
    // below the start gives 0 instead of wrapping.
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
  // Closing and deleting can change the last error, so the caller's code is put back at the end.
  const DWORD code = GetLastError();
  for (size_t i = 0; i < count; ++i) {
    Child& child = (*children)[i];
    if (child.file == nullptr) continue;
    // Closed first, since an open file can refuse deletion.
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
  // A path whose name carries no snapshot GUID skips this test; one that names the newest passes
  // it.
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
  return PutNewTop(&bundle, parentGuid, bundle.text(), guid, problem);
}

// Takes the descriptor text as `document`, so a caller may pass one that differs from the text in
// `held`. `*guid` is set on full success alone.
bool PutNewTop(BundleDescriptor* held, const std::string& parentGuid, const std::string& document,
               std::string* guid, std::string* problem) {
  BundleDescriptor& bundle = *held;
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
  std::string added;
  // Done before any file is written, so a descriptor that cannot take the edit leaves nothing to
  // remove.
  if (!AddSnapshotToDescriptor(document.data(), document.size(), newGuid, parentGuid, edits,
                               &added)) {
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
    // `written` counts finished files: when the third of four fails it is 2, and children 0 and 1
    // are removed. The system error is stored first, before the cleanup makes calls of its own.
    StoreLastSystemError();
    *problem = "a new image file could not be written; the disk is as it was";
    RemoveChildren(&children, written);
    return false;
  }
  switch (bundle.Replace(added)) {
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
  // The old descriptor still stands and names none of the new files, so all of them can go.
  RemoveChildren(&children, children.size());
  return false;
}

}  // namespace lumo
