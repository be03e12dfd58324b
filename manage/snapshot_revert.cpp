/*
 * Every check that can refuse the revert for data that would be lost runs before the disk changes.
 * RevertSnapshot opens the bundle for change, has HoldDropped open the images above the kept
 * snapshot and count their blocks, then shortens a copy of the descriptor text in memory.
 * PutNewTop gets that text, and only after it succeeds are the held images let go and their files
 * handed to RemoveUnnamedFiles.
 */
#include "manage/snapshot_revert.h"

#include <memory>
#include <vector>

#include "common/error_cell.h"
#include "descriptor/descriptor_edit.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"
#include "manage/refusal.h"
#include "manage/snapshot_create.h"
#include "manage/unnamed_files.h"

namespace lumo {

namespace {

// An image of a snapshot to be dropped, held for reading so that no writer
// adds to it meanwhile.
struct Dropped {
  std::string file;
  std::unique_ptr<ImageEditor> image = std::make_unique<ImageEditor>();
};

// Opens the images of the snapshots above chain index `kept`; `*blocks`
// counts the blocks they hold (a plain image with any length counts one).
bool HoldDropped(const BundleDescriptor& bundle, int32_t kept, std::vector<Dropped>* out,
                 uint64_t* blocks, std::string* problem) {
  // With four snapshots and `kept` 1, levels 2 and 3 are visited; the kept image itself is not
  // opened here.
  for (int32_t level = kept + 1; level < bundle.ChainLength(); ++level) {
    const std::string guid = bundle.ChainGuid(level);
    for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
      tag_ParallelsDiskImageInfo info;
      if (!bundle.ImageOf(s, guid, &info)) continue;
      Dropped dropped;
      dropped.file = info.fileName;
      std::unique_ptr<WCHAR[]> full = bundle.PathOf(info.fileName);
      const uint32_t blockSectors = static_cast<uint32_t>(bundle.Storage(s).blockSize);
      if (full == nullptr ||
          !dropped.image->Open(full.get(), false, bundle.SectorSize(), blockSectors)) {
        *problem = "the image " + dropped.file +
                   (GetLastError() == ERROR_SHARING_VIOLATION ? " is in use" : " cannot be read");
        return false;
      }
      const ImageEditor& image = *dropped.image;
      // An expanding image is counted block by block, so one that was created but never written
      // adds nothing and needs no force.
      if (image.expanding()) {
        for (uint64_t b = 0; b < image.Blocks(); ++b) *blocks += image.Holds(b) ? 1 : 0;
      } else {
        uint64_t bytes = 0;
        *blocks += image.FileSize(&bytes) && bytes > 0 ? 1 : 0;
      }
      out->push_back(std::move(dropped));
    }
  }
  return true;
}

}  // namespace

bool RevertSnapshot(const WCHAR* path, const std::string& guid, bool force, std::string* newGuid,
                    std::string* problem) {
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kChange, problem)) return false;
  const int32_t index = bundle.ChainIndex(guid);
  if (index < 0) return Refuse(problem, "the disk has no snapshot " + guid, ERR_OPEN_FAILED);
  // Indexes run from 0 at the oldest, so in a chain of three the newest is index 2.
  if (index + 1 == bundle.ChainLength()) {
    return Refuse(
        problem,
        "snapshot " + guid + " is the newest: the disk reads it already; revert to an older one",
        ERR_WRITE_FAILED);
  }
  // Lives past PutNewTop, so the images stay open from the count until the descriptor has changed
  // and the count still holds.
  std::vector<Dropped> held;
  uint64_t blocks = 0;
  if (!HoldDropped(bundle, index, &held, &blocks, problem)) return false;
  if (blocks != 0 && !force) {
    return Refuse(problem,
                  std::to_string(blocks) + " block" + (blocks == 1 ? "" : "s") +
                      " written since snapshot " + guid + " would be lost; --force drops them",
                  ERR_WRITE_FAILED);
  }
  // The newest snapshots go first, so that each one dropped has no child.
  std::string document = bundle.text();
  for (int32_t level = bundle.ChainLength() - 1; level > index; --level) {
    std::string shorter;
    if (!RemoveSnapshotFromDescriptor(document.data(), document.size(), bundle.ChainGuid(level),
                                      &shorter)) {
      return Refuse(problem, "the descriptor cannot drop the snapshots above " + guid,
                    ERR_WRITE_FAILED);
    }
    // The next pass must cut the already shortened text; `bundle` still supplies the original
    // chain, so the levels stay valid.
    document.swap(shorter);
  }
  const std::string kept = bundle.ChainGuid(index);
  // A failure returns before any file is removed.
  if (!PutNewTop(&bundle, kept, document, newGuid, problem)) return false;
  std::vector<std::string> files;
  files.reserve(held.size());
  for (const Dropped& dropped : held) files.push_back(dropped.file);
  // The names are copied out first because this destroys the entries, and with them the editors
  // that hold the files about to be removed.
  held.clear();
  return RemoveUnnamedFiles(bundle, path, files, "the disk is reverted", problem);
}

}  // namespace lumo
