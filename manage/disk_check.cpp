/*
 * Gathers a disk's faults into a DiskCheck without writing to its files. CheckDisk first settles
 * which image files the disk consists of: from a readable descriptor through CheckDescriptor,
 * otherwise from the names the library itself opens through ImagesByName. Both fill the same image
 * list, which CheckDisk then walks, handing every entry to CheckImageFile. Faults found on the way
 * go into the report's problems and the check carries on; what keeps the check from being done
 * sets `ran` to false with a reason and ends it.
 */
#include "manage/disk_check.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/record_index.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/disk_descriptor.h"
#include "disk/descriptor_file.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "manage/orphan_files.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

using WideText = std::basic_string<WCHAR>;

WideText Wide(const char* utf8) {
  // UTF-8 never has fewer bytes than the text has wide units (a four-byte character makes two
  // UTF-16 units), so the byte length plus a terminator is enough room. The trailing () zeroes the
  // buffer.
  std::unique_ptr<WCHAR[]> units(new WCHAR[std::char_traits<char>::length(utf8) + 1]());
  Utf8ToWide(units.get(), std::char_traits<char>::length(utf8) + 1, utf8);
  return WideText(units.get());
}

// For faults of the disk as a whole, so all get severity kCorruption and start out as not
// repaired.
void Add(CheckReport* report, const std::string& file, const char* kind, const std::string& text) {
  report->problems.push_back(Problem{file, kind, -1, Severity::kCorruption, text, false});
}

// A parent field ends the chain in two ways, as empty text or as the null GUID; both must count as
// "no parent".
bool IsNullGuid(const char* guid) { return guid[0] == 0 || GuidEqual(guid, kNullGuid); }

// Storages must cover the disk from sector 0 to totalSectors, in list order, without gap or
// overlap. `next` is the first sector not yet covered: after 0 to 2048, a storage starting at 3000
// leaves a gap after sector 2048, and one starting at 1024 overlaps sector 1024.
void CheckLayout(const DiskDescriptor& value, const std::string& shown, CheckReport* report) {
  uint64_t next = 0;
  tag_ParallelsDiskStorageData storage;
  for (int32_t i = 0; i < value.storages.GetCount(); ++i) {
    value.storages.GetAt(i, &storage);
    const std::string which = "storage " + std::to_string(i) + " (sectors " +
                              std::to_string(storage.start) + " to " +
                              std::to_string(storage.extent) + ")";
    if (storage.start != next) {
      Add(report, shown, "storage-layout",
          which + (storage.start > next ? " leaves a gap after sector " : " overlaps sector ") +
              std::to_string(storage.start > next ? next : storage.start));
    }
    if (storage.extent <= storage.start) {
      Add(report, shown, "storage-layout", which + " is empty or ends before it starts");
    }
    // Only ever grows, so a storage lying inside an earlier one, or an empty one, does not pull
    // the end back and cause a false gap at the next.
    if (storage.extent > next) next = storage.extent;
  }
  if (next != value.totalSectors) {
    Add(report, shown, "storage-layout",
        "the storages end at sector " + std::to_string(next) + ", the disk at " +
            std::to_string(value.totalSectors));
  }
}

// How following parents from a snapshot ends within one storage: each
// parent must have an image in the storage, and the parents must end.
// Remembered per snapshot, so that the images of a deep chain cost one step
// each, not a walk to the base each.
class ChainJudge {
 public:
  struct End {
    // kBrokenHere belongs to the snapshot whose own parent lacks an image; its descendants get
    // kBrokenBeyond, with `guid` naming that snapshot.
    enum Kind { kSound, kBrokenHere, kBrokenBeyond, kCycle } kind = kSound;
    // kBrokenBeyond (at an ancestor): the snapshot whose parent has no
    // image, as its child's record names it.
    std::string guid;
    std::string parent;  // kBrokenHere, kBrokenBeyond: the parent with no image
  };

  // Keeps a reference to `snapshots`, which must outlive the judge. Ends hold only for the storage
  // whose images are given, so each storage needs a judge of its own.
  ChainJudge(const SnapshotIndex& snapshots, const CDynArray<tag_ParallelsDiskImageInfo>& images)
      : m_snapshots(snapshots), m_images(images) {}

  // Walks up until a judged snapshot, a missing parent or a repeat, then unwinds and stores an end
  // for every snapshot walked. With c over b over a and no image for a, b is stored as kBrokenHere
  // with parent a, and c as kBrokenBeyond with guid b. A later call for b, in whatever letter
  // case, is answered from m_ends at once.
  const End& From(const char* guid) {
    // The snapshots walked and not yet judged, with their parents' texts.
    std::vector<std::pair<std::string, std::string>> walked;
    std::unordered_set<std::string> onWalk;
    std::string at(guid);
    const End* end = nullptr;
    End here;
    for (;;) {
      std::string key = FoldedKey(at);
      const auto known = m_ends.find(key);
      if (known != m_ends.end()) {
        end = &known->second;
        break;
      }
      // The repeated snapshot is already in `walked` from its first visit, so it is not added
      // again.
      if (!onWalk.insert(key).second) {
        here.kind = End::kCycle;
        break;
      }
      char field[kGuidFieldBytes] = {};
      // A snapshot without a record ends the walk as soundly as one without a parent.
      if (!m_snapshots.FindParentGuid(at.c_str(), field) || IsNullGuid(field)) {
        // The empty parent text marks the snapshot where the walk ended; the unwinding below
        // relies on it.
        walked.emplace_back(std::move(key), std::string());
        break;
      }
      std::string parent(field, strnlen(field, sizeof field));
      if (!m_images.Holds(parent.c_str())) {
        here.kind = End::kBrokenHere;
        here.parent = parent;
        walked.emplace_back(std::move(key), std::string());
        break;
      }
      // Copied before the next line moves `parent` away.
      at = parent;
      walked.emplace_back(std::move(key), std::move(parent));
    }
    // The snapshot that ended the walk ends it for each one before it.
    End carried = end != nullptr ? *end : here;
    while (!walked.empty()) {
      const auto& [key, parent] = walked.back();
      // Turns true at most once, at the direct child of the broken snapshot: a non-empty parent
      // means this is not the one the walk ended at. Further descendants then inherit
      // kBrokenBeyond with the same guid.
      if (carried.kind == End::kBrokenHere && !parent.empty()) {
        carried.kind = End::kBrokenBeyond;
        carried.guid = parent;
      }
      // References to unordered_map elements survive rehashing, so `end`, and the reference From
      // returns, stay valid as more snapshots are judged. The last one stored is the snapshot
      // asked about.
      end = &m_ends.emplace(key, carried).first->second;
      walked.pop_back();
    }
    return *end;  // walked held at least the first snapshot, unless it was known
  }

 private:
  const SnapshotIndex& m_snapshots;
  const ImageIndex m_images;
  std::unordered_map<std::string, End> m_ends;  // by folded GUID
};

void CheckChain(ChainJudge* chains, const tag_ParallelsDiskImageInfo& info,
                const std::string& shown, CheckReport* report) {
  const ChainJudge::End& end = chains->From(info.guid);
  if (end.kind == ChainJudge::End::kBrokenHere || end.kind == ChainJudge::End::kBrokenBeyond) {
    // The image's own snapshot is named as its image record spells it, an ancestor as the snapshot
    // records do.
    const std::string guid = end.kind == ChainJudge::End::kBrokenHere ? info.guid : end.guid;
    Add(report, shown, "chain-broken",
        "snapshot " + guid + " has the parent " + end.parent +
            ", which has no image in this storage");
  } else if (end.kind == ChainJudge::End::kCycle) {
    Add(report, shown, "chain-cycle",
        std::string("the snapshot chain of ") + info.guid + " returns to itself");
  }
}

void CheckDescriptor(const DiskDescriptor& value, const WCHAR* descriptor, DiskCheck* out) {
  const std::string shown = Utf8String(descriptor);
  CheckLayout(value, shown, &out->report);
  const SnapshotIndex snapshots(value.snapshots);
  tag_ParallelsDiskStorageData storage;
  for (int32_t i = 0; i < value.storages.GetCount(); ++i) {
    value.storages.GetAt(i, &storage);
    if (storage.images == nullptr) continue;
    ChainJudge chains(snapshots, *storage.images);
    tag_ParallelsDiskImageInfo info;
    for (int32_t j = 0; j < storage.images->GetCount(); ++j) {
      storage.images->GetAt(j, &info);
      const WideText name = Wide(info.fileName);
      // Tested before the name is joined to the folder, so that a name pointing elsewhere is
      // neither looked up nor queued for the image check.
      if (!IsPlainFileName(name.c_str())) {
        Add(&out->report, shown, "image-outside-bundle",
            std::string("the image file \"") + info.fileName + "\" is not a file of the bundle");
        continue;
      }
      const WideText path = PathBeside(descriptor, name.c_str());
      // Comes before the existence test, so a broken chain is reported even for an image whose
      // file is missing.
      CheckChain(&chains, info, Utf8String(path.c_str()), &out->report);
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Add(&out->report, Utf8String(path.c_str()), "image-missing",
            "the image file of storage " + std::to_string(i) + ", snapshot " + info.guid +
                ", is missing");
        continue;
      }
      // The expected size is the storage's length in sectors, and the block and sector sizes come
      // from the descriptor, for CheckImageFile to hold the file against.
      out->images.push_back(StorageImage{path, Utf8String(path.c_str()),
                                         storage.extent - storage.start,
                                         static_cast<uint32_t>(storage.blockSize),
                                         value.logicalSectorSize, info.type == IMAGE_COMPRESSED});
    }
  }
}

}  // namespace

bool IsBundleWithPieces(const WCHAR* path) {
  const ptrdiff_t directory = DirectoryLength(path);
  // The length includes the closing separator, so 5 is the least that can hold ".hdd" and it; this
  // also keeps the substr below from starting before the text. For "a.hdd/x" the length is 6, the
  // folder "a.hdd" and the suffix ".hdd".
  if (directory < 5) return false;
  const WideText folder(path, static_cast<size_t>(directory) - 1);
  const WideText suffix = folder.substr(folder.size() - 4);
  if (!WideEqualNoCase(suffix.c_str(), LUMO_TEXT(".hdd"))) return false;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(PathBeside(path, LUMO_TEXT("*.hds")).c_str(), &found);
  // One match is enough; the handle only shows that a piece exists and is closed at once.
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

namespace {

// Without a usable descriptor, the images the library opens from names.
bool ImagesByName(const WCHAR* path, DiskCheck* out) {
  CLumoFile disk(path, nullptr, CLumoFile::Unopened{});
  disk.AcceptExtensions();
  disk.OpenForReading();
  if (!disk.IsOpen()) return false;
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    const CLumoFileBase& image = *disk.ImageOf(i);
    const WCHAR* file = disk.ImageFilePath(image);
    out->images.push_back(StorageImage{file, Utf8String(file),
                                       image.EndSector() - image.StartSector(),
                                       image.BlockSectors(), image.SectorSize(), false});
  }
  return true;
}

}  // namespace

void CheckDisk(const WCHAR* path, DiskCheck* out) {
  CheckReport& report = out->report;
  // What a conversion left unfinished is no disk to check.
  if (FindUnfinishedCopy(path, &report.problems)) return;
  const WideText descriptor = PathBeside(path, LUMO_TEXT("DiskDescriptor.xml"));
  bool described = false;
  if (!descriptor.empty() && GetFileAttributesW(descriptor.c_str()) != INVALID_FILE_ATTRIBUTES) {
    ScopedHandle file(OpenExistingFileForReading(descriptor.c_str()));
    // A descriptor that exists but cannot be opened stops the check, since nothing can be said
    // about its contents. One that opens but does not parse is a fault of the disk, and the check
    // goes on by file names.
    if (!file.valid()) {
      report.ran = false;
      report.failure =
          "cannot read " + Utf8String(descriptor.c_str()) + ": " + SystemErrorText(GetLastError());
      return;
    }
    DiskDescriptor value;
    described = ReadDescriptorFile(file.get(), &value);
    if (described) {
      CheckDescriptor(value, descriptor.c_str(), out);
      // Needs the parsed descriptor to compare with, so orphans are looked for only on this path.
      FindOrphans(descriptor.c_str(), value, &report.problems);
    } else {
      Add(&report, Utf8String(descriptor.c_str()), "descriptor-invalid",
          "the descriptor is not one the library can read; the disk opens from its file names "
          "alone, if at all");
    }
  } else if (IsBundleWithPieces(path)) {
    Add(&report, Utf8String(descriptor.c_str()), "descriptor-missing",
        "the bundle holds image files but no descriptor (as a creation that was stopped leaves "
        "it)");
  }
  // Reached with an invalid descriptor, a missing one, or a lone image that never had any; only
  // the first two have added a problem by now.
  if (!described && !ImagesByName(path, out)) {
    report.ran = false;
    report.failure = "cannot open the disk " + Utf8String(path);
    return;
  }
  for (const StorageImage& imageFile : out->images) {
    // A false result means that the image could not be checked, not that it has faults. The
    // remaining images are then skipped, while problems already found stay in the report.
    if (!CheckImageFile(imageFile, &report.problems, &report.failure)) {
      report.ran = false;
      return;
    }
  }
}

}  // namespace lumo
