/*
 * Writes a new DiskDescriptor.xml for a bundle whose own is absent or does not parse, from the
 * names and headers of its .hds images. RebuildDescriptor first only reads: it loads the old text,
 * groups the images into series, settles on the single usable one and sizes each image. Only when
 * the new text is built does it touch the folder: it makes the inner file if there is none, keeps
 * the old descriptor under a backup name, and then replaces it. A step that fails returns false
 * with a reason in `problem` and a code in the error cell.
 */
#include "manage/descriptor_rebuild.h"

#include <cstring>
#include <map>
#include <memory>

#include "ZarnLumo.h"
#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/records.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_reader.h"
#include "descriptor/descriptor_writer.h"
#include "image/image_format.h"
#include "manage/descriptor_update.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

using WString = std::basic_string<WCHAR>;

// A descriptor longer than this is no descriptor a disk of ours wrote.
constexpr uint64_t kMaxDescriptorBytes = 64ull << 20;
// Backups tried beside the descriptor: ".bad", ".bad.1", ... ".bad.99".
constexpr int kBackupTries = 100;

// The separator is added only where the folder's name does not already end in one, as the root's
// does.
WString Join(const WString& folder, const WCHAR* name) {
  WString joined = folder;
  if (joined.empty() || joined.back() != kPathSeparator) joined += kPathSeparator;
  return joined + name;
}

bool Exists(const WString& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The bundle folder of `path`: the folder itself, or the one holding the file.
bool BundleFolder(const WCHAR* path, WString* folder) {
  // Separators at the end are dropped so that "disk.hdd/" names the folder itself; the last
  // character stays, so the root is not emptied.
  WString text(path);
  while (text.size() > 1 && text.back() == kPathSeparator) text.pop_back();
  const DWORD attributes = GetFileAttributesW(text.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *folder = text;
    return true;
  }
  // What is not an existing folder is taken as a file's path, and the file need not exist: a
  // bundle that lost its inner file can still be named by it.
  const ptrdiff_t length = DirectoryLength(text.c_str());
  if (length <= 0) return false;
  *folder = text.substr(0, static_cast<size_t>(length));
  return true;
}

// Fails the rebuild: the reason, and a code in the error cell.
bool Refuse(std::string* problem, std::string reason, int32_t code = ERR_OPEN_FAILED) {
  *problem = std::move(reason);
  StoreError(code);
  return false;
}

// Call this straight after the failing system call: it reads the last error first, before any
// other work can change it.
bool RefuseSystem(std::string* problem, const std::string& what) {
  const DWORD code = GetLastError();
  *problem = what + ": " + SystemErrorText(code);
  StoreError(static_cast<int32_t>(code));
  return false;
}

// The descriptor as it lies. `*present` false when there is none.
bool ReadDescriptorText(const WString& path, bool* present, std::string* text,
                        std::string* problem) {
  *present = Exists(path);
  // No descriptor is a normal case and no failure; the caller then has nothing to back up.
  if (!*present) return true;
  ScopedHandle file(OpenExistingFileForReading(path.c_str()));
  LARGE_INTEGER size;
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) {
    return RefuseSystem(problem, "DiskDescriptor.xml cannot be read, and is kept as it is");
  }
  const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
  // The limit also keeps the length within the 32 bits that the read below, and the write of the
  // backup, are given.
  if (bytes > kMaxDescriptorBytes) {
    return Refuse(problem, "DiskDescriptor.xml is " + std::to_string(bytes) +
                               " bytes long, too long to keep a copy of; move it away first");
  }
  text->resize(static_cast<size_t>(bytes));
  // An empty file skips the read but still counts as present, so it too is backed up before it is
  // replaced.
  if (bytes != 0 && !ReadAt(file.get(), 0, &(*text)[0], static_cast<uint32_t>(bytes))) {
    return RefuseSystem(problem, "DiskDescriptor.xml cannot be read, and is kept as it is");
  }
  return true;
}

// Splits "<base>.<n>.<GUID>.hds" exactly as the series open builds it.
bool ParsePiece(const WCHAR* name, WString* base, WString* guid, uint32_t* index) {
  // Works on local buffers and sets the three results only at the end, so a name that is refused
  // leaves them as they were.
  WCHAR baseText[MAX_PATH] = {};
  WCHAR guidText[kGuidBufferUnits] = {};
  if (!ParsePieceName(name, baseText, MAX_PATH, guidText)) return false;
  const WCHAR* at = name + WideLength(baseText);
  if (*at++ != LUMO_TEXT('.')) return false;
  uint64_t n = 0;
  const WCHAR* digits = at;
  // The bound on `n` ends the loop once the number no longer fits 32 bits. At most 4294967295 * 10
  // + 9 is formed, which 64 bits hold.
  while (*at >= LUMO_TEXT('0') && *at <= LUMO_TEXT('9') && n <= UINT32_MAX) {
    n = n * 10 + static_cast<uint64_t>(*at++ - LUMO_TEXT('0'));
  }
  // Refuses a name with no digits at all after the dot, and a number too large for a storage
  // index.
  if (at == digits || n > UINT32_MAX) return false;
  WCHAR rebuilt[MAX_PATH];
  // The name must come out the same when it is built again from its parts. Of the spellings 0 and
  // 00 for one index at most one can pass, so two files cannot claim the same place in a series.
  if (!FormatPieceName(rebuilt, MAX_PATH, baseText, static_cast<uint32_t>(n), guidText) ||
      !WideEqual(rebuilt, name)) {
    return false;
  }
  *base = baseText;
  *guid = guidText;
  *index = static_cast<uint32_t>(n);
  return true;
}

// Every "*.hds" in the folder: the pieces by base, then GUID, then index;
// the rest by name.
using Series = std::map<uint32_t, WString>;
using SeriesByGuid = std::map<WString, Series>;
// The maps sort their keys, and ChooseSeries relies on the ascending piece index to find the first
// gap.
struct FolderImages {
  std::map<WString, SeriesByGuid> bases;
  std::vector<WString> others;
};

bool FindImages(const WString& folder, FolderImages* found, std::string* problem) {
  const WString pattern = Join(folder, LUMO_TEXT("*.hds"));
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Nothing matched the pattern: `found` stays empty and ChooseSeries gives the reason.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return true;
    return RefuseSystem(problem, "the bundle's folder cannot be listed");
  }
  do {
    // A folder may be named like an image; it is not one.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    WString base;
    WString guid;
    uint32_t index = 0;
    if (ParsePiece(entry.cFileName, &base, &guid, &index)) {
      found->bases[base][guid][index] = entry.cFileName;
    } else {
      found->others.push_back(entry.cFileName);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return true;
}

std::string FileList(const Series& series) {
  std::string list;
  for (const auto& piece : series) {
    if (!list.empty()) list += ", ";
    list += Utf8String(piece.second.c_str());
  }
  return list;
}

// The one series the descriptor can be rebuilt for, or the reason there is none.
bool ChooseSeries(const WString& folder, const FolderImages& found, WString* base, WString* guid,
                  const Series** series, std::string* problem) {
  // The tests run from the outside in: first a base, then only one base, then only one GUID under
  // it, then no gap in its pieces. Each refusal names the files or names that caused it, so that
  // the user can sort them out by hand.
  if (found.bases.empty()) {
    std::string reason = "no image files named <disk>.hdd.<storage>.<GUID>.hds in " +
                         Utf8String(folder.c_str()) +
                         ": there is nothing to rebuild the "
                         "descriptor from";
    if (!found.others.empty()) {
      reason += " (" + std::to_string(found.others.size()) + " other .hds files, such as " +
                Utf8String(found.others.front().c_str()) +
                ", do not say their storage and snapshot)";
    }
    return Refuse(problem, reason);
  }
  if (found.bases.size() > 1) {
    auto first = found.bases.begin();
    auto second = std::next(first);
    return Refuse(problem, "the folder holds images of " + std::to_string(found.bases.size()) +
                               " disks, " + Utf8String(first->first.c_str()) + " and " +
                               Utf8String(second->first.c_str()) +
                               ", and one descriptor can describe only one");
  }
  const SeriesByGuid& byGuid = found.bases.begin()->second;
  if (byGuid.size() > 1) {
    std::string reason = std::to_string(byGuid.size()) + " series of images,";
    size_t shown = 0;
    // Joins the series as a sentence would: with three, a space goes before the first, a comma
    // before the second and "and" before the third.
    for (const auto& one : byGuid) {
      reason += (shown == 0                   ? " "
                 : shown + 1 == byGuid.size() ? " and "
                                              : ", ") +
                Utf8String(one.first.c_str()) + " (" + FileList(one.second) + ")";
      ++shown;
    }
    reason +=
        ", and nothing records which is the parent: the images hold no parent links, "
        "so a snapshot chain cannot be rebuilt; every file is left as it is";
    return Refuse(problem, reason);
  }
  *base = found.bases.begin()->first;
  *guid = byGuid.begin()->first;
  *series = &byGuid.begin()->second;
  // Storages must run 0, 1, 2 and on, because each one starts where the one before it ends. With
  // pieces 0, 1 and 3 the walk meets 3 while it expects 2, and names storage 2 as the missing one.
  uint32_t expected = 0;
  for (const auto& piece : **series) {
    if (piece.first != expected) {
      WCHAR missing[MAX_PATH];
      FormatPieceName(missing, MAX_PATH, base->c_str(), expected, guid->c_str());
      return Refuse(problem, "storage " + std::to_string(expected) + " of " +
                                 Utf8String(guid->c_str()) + " has no image (" +
                                 Utf8String(missing) +
                                 " is missing), so the disk's sectors "
                                 "after storage " +
                                 std::to_string(expected) + " cannot be placed");
    }
    ++expected;
  }
  return true;
}

// What one image says of its storage.
bool ReadStorage(const WString& folder, const WString& name, RebuiltStorage* storage,
                 std::vector<std::string>* notes, std::string* problem) {
  // Names are kept as UTF-8 from here on, for the descriptor as well as for messages.
  const std::string shown = Utf8String(name.c_str());
  ScopedHandle file(OpenExistingFileForReading(Join(folder, name.c_str()).c_str()));
  uint8_t header[kHeaderSize];
  if (!file.valid() || !ReadHeader(file.get(), header)) {
    return RefuseSystem(problem, shown + " cannot be read");
  }
  storage->file = shown;
  // The header alone decides the kind: a file without an image header is taken as plain, its bytes
  // being the disk's own sectors.
  storage->expanding = IsImageHeader(header);
  if (storage->expanding) {
    ExpandingLayout layout;
    // Our tools open an image with a format extension read-only; the
    // descriptor names it all the same.
    if (!DecodeExpandingHeader(header, kDefaultSectorSize, kDefaultBlockSectors, &layout, true)) {
      return Refuse(problem, shown + " has an expanding header the library refuses (version " +
                                 std::to_string(LoadLe32(header + kOffVersion)) +
                                 " or a block size it does not take)");
    }
    // The size comes from the header's sector count and not from the table, whose reach is only
    // compared with it below.
    storage->sectors = LoadLe64(header + kOffTotalSectors);
    storage->blockSectors = layout.blockSectors;
    // Widened before multiplying so that the product cannot wrap. Ten entries of 2048 sectors
    // cover 20480; a header that says 20481 earns a note, and its size is still the one used.
    if (static_cast<uint64_t>(layout.batEntries) * layout.blockSectors < storage->sectors) {
      notes->push_back(shown + ": its table covers fewer sectors than its header's size");
    }
  } else {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) return RefuseSystem(problem, shown + " cannot be read");
    const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
    // A plain image has no size field, so the file's length gives it: 1000000 bytes make 1953
    // sectors, and the 64 bytes left over are only noted.
    storage->sectors = bytes / kDefaultSectorSize;
    storage->blockSectors = kDefaultBlockSectors;
    if (bytes % kDefaultSectorSize != 0) {
      notes->push_back(shown + ": its last " + std::to_string(bytes % kDefaultSectorSize) +
                       " bytes are not a whole sector and are not part of the disk");
    }
  }
  // Holds for both kinds: a storage without sectors would start and end at the same place in the
  // disk.
  if (storage->sectors == 0) return Refuse(problem, shown + " holds no sectors");
  return true;
}

bool BuildText(const WString& base, const std::string& guid, const DescriptorRebuild& plan,
               std::string* text, std::string* problem) {
  DiskDescriptor value;
  std::string name = Utf8String(base.c_str());
  name.erase(name.size() - WideLength(kBundleSuffix));  // the base ends in ".hdd"
  value.name = name;
  bool allPlain = true;
  // A single expanding image makes the whole disk count as not plain when the geometry is worked
  // out below.
  for (const RebuiltStorage& storage : plan.storages) allPlain = allPlain && !storage.expanding;
  value.totalSectors = plan.totalSectors;
  value.heads = kDefaultHeads;
  value.sectorsPerTrack = SectorsPerTrackFor(allPlain);
  value.cylinders = CylindersFor(plan.totalSectors, allPlain);
  value.logicalSectorSize = kDefaultSectorSize;
  value.physicalSectorSize = kDefaultSectorSize;
  uint8_t uid[16];
  // The old UID is not looked for, as the old text did not parse; without randomness the rebuild
  // is refused before any file is made.
  if (!NewRandomGuid(uid)) return Refuse(problem, "the system gave no randomness for a new UID");
  char uidText[kGuidTextLength + 1];
  FormatGuid(uid, uidText);
  value.uid = uidText;

  // The running start of each storage: sizes of 3989504 and 4096 sectors give the starts 0 and
  // 3989504, and a third would start at 3993600.
  uint64_t start = 0;
  for (const RebuiltStorage& storage : plan.storages) {
    tag_ParallelsDiskImageInfo image;
    // Cleared first, so that the fixed arrays hold zeros after the copied text.
    std::memset(&image, 0, sizeof image);
    std::memcpy(image.guid, guid.c_str(), guid.size() + 1);
    image.type = storage.expanding ? IMAGE_COMPRESSED : IMAGE_PLAIN;
    // A name exactly as long as the array is refused too, because its closing zero needs a place.
    if (storage.file.size() >= sizeof image.fileName) {
      return Refuse(problem, storage.file + ": the name is too long for a descriptor");
    }
    std::memcpy(image.fileName, storage.file.c_str(), storage.file.size() + 1);
    // Owns the list until a storage record has taken it, so that each early return in between
    // frees it. It is let go only after the second Append has succeeded; sooner would leak the
    // list on a failure, and not at all would free it twice.
    std::unique_ptr<CDynArray<tag_ParallelsDiskImageInfo>> images(
        new CDynArray<tag_ParallelsDiskImageInfo>());
    if (images->Append(&image) < 0) return Refuse(problem, "out of memory");
    tag_ParallelsDiskStorageData record{start, storage.sectors,
                                        static_cast<int32_t>(storage.blockSectors), images.get()};
    if (value.storages.Append(&record) < 0) return Refuse(problem, "out of memory");
    (void)images.release();  // the value's record owns it now
    start += storage.sectors;
  }
  // The one snapshot carries the GUID that the images carry, which ties them to it, and a null
  // parent, which makes it the root of the chain.
  tag_ParallelsDiskSnapshots shot;
  std::memset(&shot, 0, sizeof shot);
  std::memcpy(shot.guid, guid.c_str(), guid.size() + 1);
  std::memcpy(shot.parentGuid, kNullGuid, sizeof kNullGuid);
  if (value.snapshots.Append(&shot) < 0 || !PrintDescriptor(value, text)) {
    return Refuse(problem, "the new descriptor could not be built");
  }
  return true;
}

// Copies the old descriptor's bytes to the first free backup name beside it
// and makes the copy durable before anything replaces the original.
bool KeepBackup(const WString& descriptor, const std::string& text, std::string* backup,
                std::string* problem) {
  WString path;
  // The first try has no number, the next is ".bad.1". Earlier backups stay as they are, and the
  // first gap is used.
  for (int i = 0; i < kBackupTries; ++i) {
    WString candidate = descriptor + kDescriptorBackupSuffix;
    if (i > 0) {
      WCHAR number[24];
      FormatDecimal(number, 24, static_cast<uint64_t>(i));
      candidate += LUMO_TEXT('.');
      candidate += number;
    }
    if (!Exists(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    return Refuse(problem, "every backup name DiskDescriptor.xml.bad to .bad." +
                               std::to_string(kBackupTries - 1) + " is taken; move some away");
  }
  ScopedHandle file(OpenForShare(path.c_str(), SharePolicy::kExclusive, Creation::kCreateNew));
  const std::string shown = Utf8String(LastComponent(path.c_str()));
  // The order matters: the bytes are written and flushed, the file is closed, then the folder is
  // flushed so that the new name lasts as well. The handle is released from its holder before
  // closing, so it is not closed a second time.
  if (!file.valid() ||
      (!text.empty() && !WriteAt(file.get(), 0, text.data(), static_cast<uint32_t>(text.size()))) ||
      !FlushFileBuffers(file.get()) || CloseHandle(file.release()) == FALSE ||
      !FlushFolderOf(path.c_str())) {
    const DWORD code = GetLastError();
    DeleteFileW(path.c_str());
    // Deleting can change the last error; the code of the step that failed is put back for
    // RefuseSystem to read.
    SetLastError(code);
    return RefuseSystem(problem, "the old descriptor could not be kept as " + shown);
  }
  *backup = shown;
  return true;
}

// The inner file is made empty. Its folder is flushed so that the name is durable before the
// descriptor is written.
bool MakeInnerFile(const WString& inner, std::string* problem) {
  ScopedHandle file(OpenForShare(inner.c_str(), SharePolicy::kExclusive, Creation::kCreateNew));
  if (!file.valid() || CloseHandle(file.release()) == FALSE || !FlushFolderOf(inner.c_str())) {
    return RefuseSystem(problem, "the inner file " + Utf8String(LastComponent(inner.c_str())) +
                                     " could not be made");
  }
  return true;
}

}  // namespace

// `out` is filled as the steps go, so after a failure it may hold part of the findings; its
// `madeInnerFile` and `backup` then tell what was already done in the folder.
bool RebuildDescriptor(const WCHAR* path, DescriptorRebuild* out, std::string* problem) {
  *out = DescriptorRebuild();
  WString folder;
  if (path == nullptr || path[0] == 0 || !BundleFolder(path, &folder)) {
    return Refuse(problem, "no bundle folder named");
  }
  const WString descriptor = Join(folder, kDescriptorFileName);
  bool present = false;
  std::string oldText;
  if (!ReadDescriptorText(descriptor, &present, &oldText, problem)) return false;
  if (present) {
    DiskDescriptor parsed;
    // Only a text that does not parse may be replaced. One that reads well is refused, even if it
    // does not match the images.
    if (ParseDescriptor(oldText.data(), oldText.size(), &parsed)) {
      return Refuse(problem,
                    "DiskDescriptor.xml reads as a valid descriptor; it is not "
                    "rebuilt over");
    }
  }

  FolderImages found;
  WString base;
  WString guidWide;
  // Points into `found`, which must stay alive and unchanged while the series is in use.
  const Series* series = nullptr;
  if (!FindImages(folder, &found, problem) ||
      !ChooseSeries(folder, found, &base, &guidWide, &series, problem)) {
    return false;
  }
  out->guid = Utf8String(guidWide.c_str());
  for (const auto& piece : *series) {
    RebuiltStorage storage;
    if (!ReadStorage(folder, piece.second, &storage, &out->notes, problem)) return false;
    // The disk's size is the sum of its storages, which BuildText lays end to end in the same
    // order.
    out->totalSectors += storage.sectors;
    out->storages.push_back(storage);
  }
  // Files left out are told to the user and do not stop the rebuild.
  for (const WString& other : found.others) {
    out->notes.push_back(Utf8String(other.c_str()) +
                         " is not named as a piece of the disk and is left out");
  }
  // Each image is compared with the first, which is enough to see both kinds. This too is only a
  // note, as every storage records its own kind.
  if (out->storages.size() > 1) {
    bool mixed = false;
    for (const RebuiltStorage& storage : out->storages) {
      mixed = mixed || storage.expanding != out->storages.front().expanding;
    }
    if (mixed) out->notes.push_back("the images are of both kinds, plain and expanding");
  }
  out->notes.push_back("the sector size is taken as 512 bytes and the disk gets a new UID");

  std::string text;
  // The last step that touches no file: a refusal up to here leaves the folder as it was.
  if (!BuildText(base, out->guid, *out, &text, problem)) return false;
  const WString inner = Join(folder, base.c_str());
  if (!Exists(inner)) {
    if (!MakeInnerFile(inner, problem)) return false;
    out->madeInnerFile = true;
  }
  // What was done before a failure is said with it: nothing is undone.
  const std::string made =
      out->madeInnerFile ? "; the empty inner file " + Utf8String(base.c_str()) + " was made" : "";
  // The backup is made durable before the replacement starts, so the old bytes can be found
  // whatever becomes of the new descriptor.
  if (present && !KeepBackup(descriptor, oldText, &out->backup, problem)) {
    *problem += made;
    return false;
  }
  if (!ReplaceDescriptor(descriptor.c_str(), text)) {
    // Sets the whole reason, so what was already done can only be added after it.
    RefuseSystem(problem, "the new DiskDescriptor.xml could not be written");
    if (!out->backup.empty()) *problem += "; the old one is kept as " + out->backup;
    *problem += made;
    return false;
  }
  return true;
}

}  // namespace lumo
