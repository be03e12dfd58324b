#include "manage/resize.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/all_zero.h"
#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/piece_names.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "create/new_disk_layout.h"
#include "descriptor/descriptor_resize.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"
#include "manage/new_image_file.h"
#include "manage/refusal.h"
#include "manage/series_names.h"

namespace lumo {

namespace {

// One image of a storage, held for writing until the resize ends.
struct Image {
  int32_t level;  // on the chain, base 0
  std::string file;
  std::unique_ptr<ImageEditor> editor = std::make_unique<ImageEditor>();
};

// The images of storage `s` on the chain, base first, each opened for
// writing: no other program may read a size that is about to change.
bool OpenImages(const BundleDescriptor& bundle, int32_t s, std::vector<Image>* out,
                std::string* problem) {
  const tag_ParallelsDiskStorageData storage = bundle.Storage(s);
  for (int32_t level = 0; level < bundle.ChainLength(); ++level) {
    tag_ParallelsDiskImageInfo info;
    if (!bundle.ImageOf(s, bundle.ChainGuid(level), &info)) continue;
    Image image;
    image.level = level;
    image.file = info.fileName;
    std::unique_ptr<WCHAR[]> full = bundle.PathOf(info.fileName);
    if (full == nullptr) {
      return Refuse(problem, "storage " + std::to_string(s) + " names an image outside the bundle",
                    ERR_OPEN_FAILED);
    }
    if (!image.editor->Open(full.get(), true, bundle.SectorSize(),
                            static_cast<uint32_t>(storage.blockSize))) {
      *problem = "the image " + image.file +
                 (GetLastError() == ERROR_SHARING_VIOLATION ? " is in use" : " cannot be changed");
      return false;
    }
    out->push_back(std::move(image));
  }
  if (out->empty() || out->back().level + 1 != bundle.ChainLength()) {
    return Refuse(problem,
                  "storage " + std::to_string(s) + " holds no image of the newest snapshot",
                  ERR_OPEN_FAILED);
  }
  return true;
}

uint64_t Length(const tag_ParallelsDiskStorageData& storage) {
  return storage.extent > storage.start ? storage.extent - storage.start : 0;
}

// The header `image` takes for a storage of `sectors`.
void SizedHeader(const ImageEditor& image, uint64_t sectors, bool split, uint32_t dataOffsetSectors,
                 uint8_t header[kHeaderSize]) {
  std::memcpy(header, image.StoredHeader(), kHeaderSize);
  StoreLe32(header + kOffBatEntries,
            static_cast<uint32_t>(DivRoundUp(sectors, image.blockSectors())));
  StoreLe64(header + kOffTotalSectors, sectors);
  StoreLe32(header + kOffCylinders, CylindersFor(sectors, split));
  StoreLe32(header + kOffDataOffset, dataOffsetSectors);
}

// How an expanding image grows to `sectors`: where its data area must then
// begin, and the blocks that lie before that and so move to the file's end.
struct Growth {
  uint64_t dataBytes = 0;
  std::vector<uint64_t> blocks;
};

bool PlanGrowth(const ImageEditor& image, uint64_t sectors, uint32_t sectorSize, Growth* growth,
                std::string* problem) {
  const uint8_t* header = image.StoredHeader();
  const uint64_t entries = DivRoundUp(sectors, image.blockSectors());
  if (entries > UINT32_MAX || (!CountsBlocks(header) && sectors > kLargestSectorAddressedPiece)) {
    return Refuse(problem, "an image cannot hold that many sectors in its format",
                  ERR_WRITE_FAILED);
  }
  const uint64_t unit = CountsBlocks(header) ? image.blockBytes() : sectorSize;
  const uint64_t stated = static_cast<uint64_t>(LoadLe32(header + kOffDataOffset)) * sectorSize;
  // A data area that already starts past the longer table stays; else it
  // starts on the next 1 MiB boundary after it, as in a new image.
  const uint64_t tableEnd = TableEnd(static_cast<uint32_t>(entries));
  growth->dataBytes = stated >= tableEnd ? stated : FreshDataStart(entries, unit);
  if (growth->dataBytes / sectorSize > UINT32_MAX || tableEnd - kBatOffset > UINT32_MAX) {
    return Refuse(problem, "an image's table cannot grow that far", ERR_WRITE_FAILED);
  }
  for (uint64_t b = 0; b < image.Blocks(); ++b) {
    if (image.Holds(b) && image.PlaceOf(image.Entry(b)) < growth->dataBytes) {
      growth->blocks.push_back(b);
    }
  }
  return true;
}

// Moves the planned blocks to the file's end (copied, flushed, then named by
// the table, which is flushed), then lets the table grow into the space.
bool Grow(ImageEditor* image, uint64_t sectors, bool split, uint32_t sectorSize,
          const Growth& growth, std::string* problem) {
  std::vector<uint8_t> buffer(static_cast<size_t>(image->blockBytes()));
  std::vector<std::pair<uint64_t, uint64_t>> places;
  uint64_t end = 0;
  if (!image->FileSize(&end)) {
    StoreLastSystemError();
    *problem = "an image cannot be measured";
    return false;
  }
  for (uint64_t b : growth.blocks) {
    uint64_t place = 0;
    if (!image->ReadStored(b, buffer.data()) || !image->PlaceFrom(end, &place) ||
        !image->WriteBlockAt(place, buffer.data())) {
      *problem = "a block in the way of the growing table cannot be moved";
      return false;
    }
    places.emplace_back(b, place);
    end = place + image->blockBytes();
  }
  if (!places.empty() && (!image->Flush() || !image->SetEntries(places))) {
    *problem = "the table cannot name the moved blocks";
    return false;
  }
  uint8_t header[kHeaderSize];
  SizedHeader(*image, sectors, split, static_cast<uint32_t>(growth.dataBytes / sectorSize), header);
  if (!image->ResizeTable(LoadLe32(header + kOffBatEntries), header)) {
    *problem = "the image's header cannot be written";
    return false;
  }
  return true;
}

// The first data an image holds at or past sector `from` of its storage, as
// "sectors A to B in FILE"; empty when it holds none.
std::string DataPast(const Image& image, uint64_t from, uint64_t storageStart, uint32_t sectorSize,
                     bool* failed) {
  const ImageEditor& editor = *image.editor;
  const uint64_t bs = editor.blockSectors();
  std::vector<uint8_t> buffer(static_cast<size_t>(editor.blockBytes()));
  for (uint64_t b = from / bs; b < editor.Blocks(); ++b) {
    if (!editor.Holds(b)) continue;
    const uint64_t first = std::max(b * bs, from);
    if (!editor.ReadStored(b, buffer.data())) {
      *failed = true;
      return {};
    }
    // A plain image holds every block, and zeros in it are no data.
    uint64_t sector = first - b * bs;
    while (sector < bs && AllZero(buffer.data() + sector * sectorSize, sectorSize)) ++sector;
    if (sector == bs) continue;
    return "sectors " + std::to_string(storageStart + b * bs + sector) + " to " +
           std::to_string(storageStart + (b + 1) * bs - 1) + " in " + image.file;
  }
  return {};
}

// A new piece's image file, held until the descriptor names it.
struct NewFile {
  std::unique_ptr<WCHAR[]> path;
  std::unique_ptr<ScopedHandle> held;
};

// Writes the image of one level of a new piece of `sectors`: plain (a file of
// zeros) or empty expanding. A leftover of that name that the descriptor
// does not name, from a resize that stopped, is replaced.
bool WritePieceImage(const BundleDescriptor& bundle, const DescriptorImageEdit& edit,
                     uint64_t sectors, uint32_t blockSectors, NewFile* out, std::string* problem) {
  out->path = bundle.PathOf(edit.file.c_str());
  if (out->path == nullptr || bundle.NamesFile(edit.file.c_str())) {
    return Refuse(problem, "the new piece's name " + edit.file + " is taken", ERR_WRITE_FAILED);
  }
  if (GetFileAttributesW(out->path.get()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(out->path.get());
  const uint32_t sectorSize = bundle.SectorSize();
  if (edit.type == IMAGE_PLAIN) {
    ScopedHandle file(OpenForShare(out->path.get(), SharePolicy::kExclusive, Creation::kCreateNew));
    if (file.valid() && SetFileLength(file.get(), sectors * sectorSize) &&
        FlushFileBuffers(file.get())) {
      out->held = std::make_unique<ScopedHandle>(file.release());
      return true;
    }
  } else {
    uint8_t header[kHeaderSize];
    if (!BuildChildHeader(sectors, blockSectors, sectorSize, true, header)) {
      return Refuse(problem, "a new piece cannot take an image", ERR_WRITE_FAILED);
    }
    if (WriteChildImage(out->path.get(), header, sectorSize, &out->held)) return true;
  }
  StoreLastSystemError();
  *problem = "the new piece's image " + edit.file + " cannot be written; the disk is as it was";
  return false;
}

void RemoveNewFiles(std::vector<NewFile>* files) {
  const DWORD code = GetLastError();
  for (NewFile& file : *files) {
    if (file.held == nullptr) continue;
    file.held.reset();
    DeleteFileW(file.path.get());
  }
  SetLastError(code);
}

// The plan of a resize, made before anything changes.
struct Plan {
  uint64_t target = 0;
  bool split = false;
  DescriptorSizeEdit edit;
  // Grow: the images of the last storage; shrink: of every storage that
  // reaches past the new end.
  std::vector<std::vector<Image>> images;
  std::vector<int32_t> storages;  // the storage of each entry of `images`
  std::vector<Growth> growths;    // grow: one per image of the last storage
  uint64_t lastLength = 0;        // the last kept storage's new length
};

bool PlanGrow(const BundleDescriptor& bundle, Plan* plan, ResizeReport* report,
              std::string* problem) {
  const int32_t last = bundle.StorageCount() - 1;
  const tag_ParallelsDiskStorageData storage = bundle.Storage(last);
  const uint64_t length = Length(storage);
  const uint64_t cap = plan->split ? std::max(length, SPLIT_PIECE_SECTORS) : UINT64_MAX;
  plan->lastLength = std::min(plan->target - storage.start, cap);
  plan->images.emplace_back();
  plan->storages.push_back(last);
  std::vector<Image>& images = plan->images.back();
  if (!OpenImages(bundle, last, &images, problem)) return false;
  const uint32_t sectorSize = bundle.SectorSize();
  for (const Image& image : images) {
    Growth growth;
    if (image.editor->expanding() && plan->lastLength > length) {
      if (!PlanGrowth(*image.editor, plan->lastLength, sectorSize, &growth, problem)) return false;
      report->blocksMoved += growth.blocks.size();
      report->bytesWritten +=
          growth.blocks.size() * image.editor->blockBytes() +
          4 * DivRoundUp(plan->lastLength - length, image.editor->blockSectors());
    } else if (!image.editor->expanding()) {
      report->bytesWritten += (plan->lastLength - length) * sectorSize;
    }
    plan->growths.push_back(std::move(growth));
  }

  plan->edit.keptStorages = static_cast<size_t>(bundle.StorageCount());
  plan->edit.lastEnd = storage.start + plan->lastLength;
  const bool plainTop = !images.back().editor->expanding();
  const uint32_t blockSectors = images.back().editor->blockSectors();
  for (uint64_t start = plan->edit.lastEnd; start < plan->target; start += SPLIT_PIECE_SECTORS) {
    DescriptorStorageEdit piece;
    piece.start = start;
    piece.end = std::min(plan->target, start + SPLIT_PIECE_SECTORS);
    piece.blockSize = blockSectors;
    const int32_t index = last + 1 + static_cast<int32_t>(plan->edit.added.size());
    for (const Image& image : images) {
      tag_ParallelsDiskImageInfo info;
      const std::string guid = bundle.ChainGuid(image.level);
      bundle.ImageOf(last, guid, &info);
      // Only a disk without snapshots keeps plain pieces: a plain image
      // under a snapshot would cost its whole size for nothing.
      const int32_t type = plainTop && bundle.ChainLength() == 1 ? IMAGE_PLAIN : IMAGE_COMPRESSED;
      piece.images.push_back(DescriptorImageEdit{
          guid, type, PieceFileName(NameBase(info, bundle.value().name), index, guid)});
      report->bytesWritten += type == IMAGE_PLAIN ? (piece.end - piece.start) * sectorSize
                                                  : TableAreaBytes(piece.end - piece.start);
    }
    plan->edit.added.push_back(std::move(piece));
  }
  return true;
}

bool PlanShrink(const BundleDescriptor& bundle, Plan* plan, std::string* problem) {
  const uint32_t sectorSize = bundle.SectorSize();
  size_t kept = 0;
  for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
    const tag_ParallelsDiskStorageData storage = bundle.Storage(s);
    if (storage.start < plan->target) kept = static_cast<size_t>(s) + 1;
    if (storage.extent <= plan->target) continue;
    plan->images.emplace_back();
    plan->storages.push_back(s);
    if (!OpenImages(bundle, s, &plan->images.back(), problem)) return false;
    const uint64_t from = plan->target > storage.start ? plan->target - storage.start : 0;
    for (const Image& image : plan->images.back()) {
      bool failed = false;
      const std::string data = DataPast(image, from, storage.start, sectorSize, &failed);
      if (failed) {
        *problem = "the image " + image.file + " cannot be read";
        return false;
      }
      if (!data.empty()) {
        return Refuse(problem, "data lies past the new end: " + data + "; the disk keeps its size",
                      ERR_WRITE_FAILED);
      }
    }
  }
  if (kept == 0) return Refuse(problem, "a disk cannot shrink to nothing", ERR_WRITE_FAILED);
  plan->edit.keptStorages = kept;
  plan->edit.lastEnd = plan->target;
  plan->lastLength = plan->target - bundle.Storage(static_cast<int32_t>(kept) - 1).start;
  return true;
}

// After the descriptor shrank: the kept storage's images shrink with it,
// and the files of dropped storages go. False naming what was left.
bool ShrinkImages(const BundleDescriptor& bundle, Plan* plan, ResizeReport* report,
                  std::string* problem) {
  std::vector<std::string> left;
  for (size_t i = 0; i < plan->images.size(); ++i) {
    const int32_t s = plan->storages[i];
    const bool dropped = static_cast<size_t>(s) >= plan->edit.keptStorages;
    for (Image& image : plan->images[i]) {
      ImageEditor& editor = *image.editor;
      if (dropped) {
        image.editor.reset();
        std::unique_ptr<WCHAR[]> full = bundle.PathOf(image.file.c_str());
        if (full == nullptr || !DeleteFileW(full.get())) left.push_back(image.file);
        continue;
      }
      bool done = true;
      if (editor.expanding()) {
        const uint8_t* stored = editor.StoredHeader();
        if (LoadLe64(stored + kOffTotalSectors) > plan->lastLength) {
          uint8_t header[kHeaderSize];
          SizedHeader(editor, plan->lastLength, plan->split, LoadLe32(stored + kOffDataOffset),
                      header);
          done = editor.ResizeTable(LoadLe32(header + kOffBatEntries), header);
        }
      } else {
        done = editor.Truncate(plan->lastLength * bundle.SectorSize()) && editor.Flush();
      }
      if (!done) left.push_back(image.file);
    }
    if (dropped) ++report->piecesRemoved;
  }
  if (left.empty()) return true;
  std::string names;
  for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
  *problem = "the disk has its new size, but these images could not follow: " + names +
             " (\"lumo check --repair\" removes files nobody names)";
  return false;
}

// A path that names an image of an older snapshot opens that snapshot,
// whose size is not the one that changes.
bool OpensNewest(const WCHAR* path, const BundleDescriptor& bundle, std::string* problem) {
  WCHAR named[kGuidBufferUnits] = {};
  if (!SnapshotGuidOfImageName(path, named)) return true;
  char text[kGuidBufferUnits * 3] = {};
  WideToUtf8(text, sizeof text, named);
  const std::string newest = bundle.ChainGuid(bundle.ChainLength() - 1);
  if (GuidEqual(text, newest.c_str())) return true;
  return Refuse(problem,
                std::string("the path opens snapshot ") + text +
                    ", not the newest; the disk is resized at its newest",
                ERR_READ_ONLY);
}

}  // namespace

bool ResizeDisk(const WCHAR* path, const ResizeRequest& request, ResizeReport* report,
                std::string* problem) {
  *report = ResizeReport{};
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kChange, problem)) return false;
  if (bundle.ChainLength() == 0 || bundle.StorageCount() == 0) {
    return Refuse(problem, "the descriptor holds no snapshot chain or no storage", ERR_OPEN_FAILED);
  }
  if (!OpensNewest(path, bundle, problem)) return false;
  const uint64_t before = bundle.value().totalSectors;
  report->sectorsBefore = before;
  if (bundle.Storage(bundle.StorageCount() - 1).extent != before) {
    return Refuse(problem,
                  "the storages do not end where the disk does (\"lumo check\" tells more)",
                  ERR_OPEN_FAILED);
  }
  Plan plan;
  if (!RoundDiskSize(request.sectors, &plan.target) || plan.target == 0) {
    return Refuse(problem, "the size must be more than 0", ERR_WRITE_FAILED);
  }
  report->sectorsAfter = plan.target;
  if (plan.target == before) return true;
  if (plan.target < before && !request.shrink) {
    return Refuse(problem,
                  "the new size is smaller than the disk (" + std::to_string(before) +
                      " sectors); shrinking needs --shrink",
                  ERR_WRITE_FAILED);
  }
  tag_ParallelsDiskImageInfo base;
  bundle.ImageOf(0, bundle.ChainGuid(0), &base);
  const bool plain = base.type == IMAGE_PLAIN;
  plan.split = bundle.StorageCount() > 1;
  if (plan.target > MaxNewDiskSectors(plain, plan.split)) {
    return Refuse(problem,
                  "the disk cannot hold more than " +
                      std::to_string(MaxNewDiskSectors(plain, plan.split)) + " sectors",
                  ERR_WRITE_FAILED);
  }
  const bool grow = plan.target > before;
  if (grow ? !PlanGrow(bundle, &plan, report, problem) : !PlanShrink(bundle, &plan, problem)) {
    return false;
  }
  if (report->bytesWritten > request.roomBytes) {
    return Refuse(problem,
                  "the resize writes " + std::to_string(report->bytesWritten) +
                      " bytes but the file system has only " + std::to_string(request.roomBytes) +
                      " free; the disk is as it was",
                  ERROR_DISK_FULL);
  }
  plan.edit.diskSectors = plan.target;
  plan.edit.heads = kDefaultHeads;
  plan.edit.sectorsPerTrack = SectorsPerTrackFor(plain);
  plan.edit.cylinders = CylindersFor(plan.target, plain);
  std::string document;
  if (!ResizeDescriptor(bundle.text().data(), bundle.text().size(), plan.edit, &document)) {
    return Refuse(problem, "the descriptor cannot take the new size", ERR_WRITE_FAILED);
  }

  // Growing: every image covers the new size before the descriptor says it.
  std::vector<NewFile> files;
  if (grow) {
    std::vector<Image>& images = plan.images.front();
    const uint64_t length = Length(bundle.Storage(bundle.StorageCount() - 1));
    for (size_t i = 0; i < images.size(); ++i) {
      ImageEditor& editor = *images[i].editor;
      if (plan.lastLength <= length) break;
      bool done = true;
      // Older snapshots' images grow too, holding nothing new: each
      // snapshot then opens on its own with the disk's size.
      if (editor.expanding()) {
        done = Grow(&editor, plan.lastLength, plan.split, bundle.SectorSize(), plan.growths[i],
                    problem);
      } else if (!editor.expanding()) {
        // A plain image under a snapshot grows too: past its old end it
        // reads zeros either way.
        done = editor.Truncate(plan.lastLength * bundle.SectorSize()) && editor.Flush();
        if (!done) *problem = "the image " + images[i].file + " cannot grow";
      }
      if (!done) return false;
    }
    for (const DescriptorStorageEdit& piece : plan.edit.added) {
      for (const DescriptorImageEdit& image : piece.images) {
        files.emplace_back();
        if (!WritePieceImage(bundle, image, piece.end - piece.start, piece.blockSize, &files.back(),
                             problem)) {
          files.pop_back();
          RemoveNewFiles(&files);
          return false;
        }
      }
      ++report->piecesAdded;
    }
  }
  switch (bundle.Replace(document)) {
    case Replaced::kDurable:
      break;
    case Replaced::kNotDurable:
      *problem =
          "DiskDescriptor.xml was replaced but the folder could not be flushed: after a "
          "crash the disk may have its old size; every file is kept";
      return false;
    case Replaced::kNo:
      RemoveNewFiles(&files);
      *problem = "DiskDescriptor.xml could not be replaced; the disk keeps its size";
      return false;
  }
  files.clear();
  return grow || ShrinkImages(bundle, &plan, report, problem);
}

}  // namespace lumo
