#include "manage/snapshot_delete.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/error_cell.h"
#include "descriptor/descriptor_edit.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"
#include "manage/refusal.h"
#include "manage/unnamed_files.h"

namespace lumo {

namespace {

// The images of the snapshot and of its child in one storage.
struct Pair {
  int32_t storage;
  std::unique_ptr<WCHAR[]> victim;
  std::unique_ptr<WCHAR[]> child;
  uint32_t blockSectors;
};

// Checks that every storage with an image of the snapshot has one of its
// child to take its blocks.
bool PlanPairs(const BundleDescriptor& bundle, const std::string& guid, const std::string& child,
               std::vector<Pair>* pairs, std::vector<std::string>* files, std::string* problem) {
  for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
    tag_ParallelsDiskImageInfo victim;
    tag_ParallelsDiskImageInfo heir;
    if (!bundle.ImageOf(s, guid, &victim)) continue;
    files->push_back(victim.fileName);
    if (!bundle.ImageOf(s, child, &heir)) {
      return Refuse(problem,
                    "storage " + std::to_string(s) + " holds no image of the child " + child +
                        " to take the snapshot's blocks",
                    ERR_OPEN_FAILED);
    }
    Pair pair{s, bundle.PathOf(victim.fileName), bundle.PathOf(heir.fileName),
              static_cast<uint32_t>(bundle.Storage(s).blockSize)};
    if (pair.victim == nullptr || pair.child == nullptr) {
      return Refuse(problem, "storage " + std::to_string(s) + " names an image outside the bundle",
                    ERR_OPEN_FAILED);
    }
    pairs->push_back(std::move(pair));
  }
  return true;
}

std::string InUse(const std::string& what) {
  return GetLastError() == ERROR_SHARING_VIOLATION ? what + " is in use" : what;
}

// The two images of a pair, held open until the descriptor no longer names
// the snapshot: the child for writing, the snapshot's image for reading, so
// that no other writer changes either meanwhile.
struct HeldPair {
  ImageEditor child;
  ImageEditor victim;
};

// Copies into the child every block the snapshot's image holds and the
// child does not: data first, flushed, then the child's table.
bool MergeIntoChild(const Pair& pair, uint32_t sectorSize, HeldPair* held, std::string* problem) {
  ImageEditor& child = held->child;
  ImageEditor& victim = held->victim;
  const std::string where = "storage " + std::to_string(pair.storage) + ": ";
  if (!child.Open(pair.child.get(), true, sectorSize, pair.blockSectors)) {
    *problem = InUse(where + "the child's image cannot be opened for writing");
    return false;
  }
  if (!victim.Open(pair.victim.get(), false, sectorSize, pair.blockSectors)) {
    *problem = InUse(where + "the snapshot's image cannot be read");
    return false;
  }
  if (!child.expanding()) return true;  // a plain image holds every block already
  if (victim.blockSectors() != child.blockSectors()) {
    return Refuse(problem, where + "the two images have different block sizes", ERR_OPEN_FAILED);
  }
  std::vector<uint64_t> blocks;
  for (uint64_t b = 0; b < child.Blocks(); ++b) {
    if (!child.Holds(b) && victim.Holds(b)) blocks.push_back(b);
  }
  if (blocks.empty()) return true;
  // A child about to hold blocks is no longer empty.
  if (child.EmptyFlag()) {
    if (!child.ClearEmptyFlag() || !child.Flush()) {
      *problem = where + "the child's header cannot be written";
      return false;
    }
  }

  std::vector<uint8_t> buffer(static_cast<size_t>(child.blockBytes()));
  std::vector<std::pair<uint64_t, uint64_t>> places;
  uint64_t end = 0;
  if (!child.FileSize(&end)) {
    *problem = where + "the child's image cannot be measured";
    return false;
  }
  for (uint64_t b : blocks) {
    uint64_t place = 0;
    if (!victim.ReadHeld(b, buffer.data())) {
      *problem = where + "a block of the snapshot's image cannot be read";
      return false;
    }
    if (!child.PlaceFrom(end, &place) || !child.WriteBlockAt(place, buffer.data())) {
      *problem = where + "a block cannot be written into the child's image";
      StoreError(ERR_WRITE_FAILED);
      return false;
    }
    places.emplace_back(b, place);
    end = place + child.blockBytes();
  }
  if (!child.Flush() || !child.SetEntries(places) || !child.Flush()) {
    *problem = where + "the child's table cannot be written";
    return false;
  }
  return true;
}

}  // namespace

bool DeleteSnapshot(const WCHAR* path, const std::string& guid, std::string* problem) {
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kChange, problem)) return false;
  const int32_t index = bundle.ChainIndex(guid);
  if (index < 0) return Refuse(problem, "the disk has no snapshot " + guid, ERR_OPEN_FAILED);
  if (index + 1 == bundle.ChainLength()) {
    return Refuse(problem,
                  "snapshot " + guid +
                      " is the newest, which the disk opens at; only a snapshot "
                      "with a child can be deleted",
                  ERR_READ_ONLY);
  }
  const std::string victim = bundle.ChainGuid(index);
  const std::string child = bundle.ChainGuid(index + 1);
  std::vector<Pair> pairs;
  std::vector<std::string> files;
  if (!PlanPairs(bundle, victim, child, &pairs, &files, problem)) return false;
  std::string document;
  if (!RemoveSnapshotFromDescriptor(bundle.text().data(), bundle.text().size(), victim,
                                    &document)) {
    return Refuse(problem,
                  "the descriptor cannot drop the snapshot: another snapshot branches off it",
                  ERR_WRITE_FAILED);
  }

  std::vector<std::unique_ptr<HeldPair>> held;
  for (const Pair& pair : pairs) {
    held.push_back(std::make_unique<HeldPair>());
    if (!MergeIntoChild(pair, bundle.SectorSize(), held.back().get(), problem)) return false;
  }
  // From here the child reads alone what it read through the snapshot.
  switch (bundle.Replace(document)) {
    case Replaced::kDurable:
      break;
    case Replaced::kNotDurable:
      // A restart may find the old document, which still needs the files.
      *problem =
          "DiskDescriptor.xml was replaced but the folder could not be flushed: after a "
          "crash the snapshot may still be there, so its image files are kept";
      return false;
    case Replaced::kNo:
      *problem = "DiskDescriptor.xml could not be replaced; the snapshot stays";
      return false;
  }
  held.clear();
  return RemoveUnnamedFiles(bundle, path, files, "the snapshot is deleted", problem);
}

}  // namespace lumo
