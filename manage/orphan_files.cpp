/*
 * Finds files in a bundle's folder that do not belong to its disk and removes those that an
 * interrupted operation left. A conversion brackets its work with MarkUnfinishedCopy and
 * UnmarkUnfinishedCopy, so a mark still present means the copy never finished. The two Find
 * functions only record problems; RemoveOurLeftovers later acts on that list, choosing by kind and
 * taking the path from each problem's image field.
 */
#include "manage/orphan_files.h"

#include <memory>

#include "common/file_io.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "create/disk_creation.h"
#include "manage/descriptor_update.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

using WideText = std::basic_string<WCHAR>;

constexpr char kOrphanImage[] = "orphan-image";
constexpr char kStrayImage[] = "stray-image";
constexpr char kLeftoverTemporary[] = "leftover-temporary";
constexpr char kUnfinishedCopy[] = "unfinished-copy";

// UTF-8 never decodes to more units than it has bytes, so this buffer always has room for the
// terminator.
WideText Wide(const std::string& utf8) {
  std::unique_ptr<WCHAR[]> units(new WCHAR[utf8.size() + 1]());
  Utf8ToWide(units.get(), utf8.size() + 1, utf8.c_str());
  return WideText(units.get());
}

// The plain files of the folder that holds `path`, in name order.
std::vector<WideText> FilesBeside(const WCHAR* path) {
  std::vector<WideText> names;
  // An empty pattern means no path could be formed, and the result is then an empty list, as for a
  // folder that cannot be read.
  const WideText pattern = PathBeside(path, LUMO_TEXT("*"));
  WIN32_FIND_DATAW found;
  HANDLE find = pattern.empty() ? INVALID_HANDLE_VALUE : FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.emplace_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// The name must be longer than the suffix, so a file called just ".hds" does not match.
bool EndsWithNoCase(const WideText& name, const WCHAR* suffix) {
  const size_t n = WideLength(suffix);
  return name.size() > n && WideEqualNoCase(name.c_str() + name.size() - n, suffix);
}

// Case does not matter: where the system ignores it, a file the descriptor
// spells otherwise is still the one it names.
bool Named(const DiskDescriptor& value, const WideText& name) {
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo info;
  for (int32_t s = 0; s < value.storages.GetCount(); ++s) {
    value.storages.GetAt(s, &storage);
    for (int32_t i = 0; storage.images != nullptr && i < storage.images->GetCount(); ++i) {
      storage.images->GetAt(i, &info);
      if (WideEqualNoCase(Wide(info.fileName).c_str(), name.c_str())) return true;
    }
  }
  return false;
}

// Sets `*base` to the part of the name before the piece numbering, and only when the name parses.
bool HasSeriesName(const WideText& name, WideText* base) {
  std::unique_ptr<WCHAR[]> units(new WCHAR[kPathUnits]());
  WCHAR guid[kGuidBufferUnits] = {};
  if (!ParsePieceName(name.c_str(), units.get(), kPathUnits, guid)) return false;
  *base = units.get();
  return true;
}

WideText DescriptorTemporaryName() {
  return WideText(kDescriptorFileName) + kDescriptorUpdateSuffix;
}

void AddLeak(std::vector<Problem>* problems, const WideText& path, const char* kind,
             const std::string& text) {
  problems->push_back(Problem{Utf8String(path.c_str()), kind, -1, Severity::kLeak, text, false});
}

// The inner file's name that the mark at `mark` holds; empty when it cannot
// be read or is not a plain name.
WideText MarkedInner(const WCHAR* mark) {
  ScopedHandle file(OpenExistingFileForReading(mark));
  if (!file.valid()) return WideText();
  const DWORD size = GetFileSize(file.get(), nullptr);
  // The mark holds a single file name, so an empty or oversized file is treated as unreadable.
  if (size == INVALID_FILE_SIZE || size == 0 || size > 4096) return WideText();
  std::string text(size, '\0');
  if (!ReadAt(file.get(), 0, &text[0], size)) return WideText();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Only a bare name is accepted, since it is compared with names in the mark's own folder.
  const WideText inner = Wide(text);
  return IsPlainFileName(inner.c_str()) ? inner : WideText();
}

bool Remove(const WideText& path, std::string* failure) {
  if (DeleteFileW(path.c_str())) return true;
  *failure = "cannot remove " + Utf8String(path.c_str()) + ": " + SystemErrorText(GetLastError());
  return false;
}

// Every file of the conversion the mark at `mark` stands for, then the mark.
bool RemoveUnfinishedCopy(const WideText& mark, std::string* failure) {
  // The mark is whole and durable before the copy makes anything else: one
  // that does not name an inner file is all there is.
  const WideText inner = MarkedInner(mark.c_str());
  // The descriptor first: a conversion still at work holds it, and is then
  // refused before anything of it is touched.
  const WideText descriptor = PathBeside(mark.c_str(), kDescriptorFileName);
  // A missing descriptor is no error, so a removal that was interrupted after this step can be run
  // again.
  if (!inner.empty() && GetFileAttributesW(descriptor.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !Remove(descriptor, failure)) {
    return false;
  }
  // The names are collected before the first deletion, so removing files does not disturb the
  // listing.
  for (const WideText& name : inner.empty() ? std::vector<WideText>() : FilesBeside(mark.c_str())) {
    // A creation stopped before its move leaves its files under staged names.
    const WideText prefix(CDiskCreation::kStagedPrefix);
    // The rest of a staged name is judged like a final one, but the file is deleted under its full
    // name.
    const WideText unstaged =
        name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
    WideText base;
    const bool ours =
        WideEqualNoCase(unstaged.c_str(), DescriptorTemporaryName().c_str()) ||
        WideEqualNoCase(unstaged.c_str(), inner.c_str()) ||
        (HasSeriesName(unstaged, &base) && WideEqualNoCase(base.c_str(), inner.c_str()));
    if (ours && !Remove(PathBeside(mark.c_str(), name.c_str()), failure)) return false;
  }
  // Gone last: until then a check still knows the leftovers for ours.
  return Remove(mark, failure) && FlushFolderOf(mark.c_str());
}

}  // namespace

// An earlier mark in the folder is overwritten. The order is write, flush, close, then flush the
// folder, so that both the content and the directory entry are durable on return.
bool MarkUnfinishedCopy(const WCHAR* inner) {
  const WideText mark = PathBeside(inner, kUnfinishedCopyName);
  if (mark.empty()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const std::string text = Utf8String(LastComponent(inner)) + "\n";
  ScopedHandle file(OpenForShare(mark.c_str(), SharePolicy::kExclusive, Creation::kCreateAlways));
  // The handle is closed explicitly so that a failing close is reported too.
  if (!file.valid() || !WriteAt(file.get(), 0, text.data(), static_cast<uint32_t>(text.size())) ||
      !FlushFileBuffers(file.get()) || !CloseHandle(file.release())) {
    return false;
  }
  return FlushFolderOf(mark.c_str());
}

bool UnmarkUnfinishedCopy(const WCHAR* inner) {
  const WideText mark = PathBeside(inner, kUnfinishedCopyName);
  return !mark.empty() && DeleteFileW(mark.c_str()) && FlushFolderOf(mark.c_str());
}

// The mark's presence alone counts; when its content cannot be read, the problem is still added,
// without the inner name.
bool FindUnfinishedCopy(const WCHAR* path, std::vector<Problem>* problems) {
  const WideText mark = PathBeside(path, kUnfinishedCopyName);
  if (mark.empty() || GetFileAttributesW(mark.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const WideText inner = MarkedInner(mark.c_str());
  problems->push_back(
      Problem{Utf8String(mark.c_str()), kUnfinishedCopy, -1, Severity::kCorruption,
              "a conversion into this bundle" +
                  (inner.empty() ? std::string() : " (of " + Utf8String(inner.c_str()) + ")") +
                  " did not finish: its files are not a whole disk, and repair removes them",
              false});
  return true;
}

void FindOrphans(const WCHAR* descriptorPath, const DiskDescriptor& value,
                 std::vector<Problem>* problems) {
  for (const WideText& name : FilesBeside(descriptorPath)) {
    const WideText path = PathBeside(descriptorPath, name.c_str());
    // Tested first, because this name lacks the image suffix and the next test would skip it.
    if (WideEqualNoCase(name.c_str(), DescriptorTemporaryName().c_str())) {
      AddLeak(problems, path, kLeftoverTemporary,
              "a new descriptor that was never put in place (a change was interrupted)");
      continue;
    }
    // Files with other endings, such as the inner file and the descriptor, are passed over without
    // a report.
    if (!EndsWithNoCase(name, kImageFileSuffix) || Named(value, name)) continue;
    WideText base;
    if (HasSeriesName(name, &base)) {
      AddLeak(problems, path, kOrphanImage,
              "an image file that the descriptor does not name (left by an interrupted "
              "snapshot operation)");
    } else {
      AddLeak(problems, path, kStrayImage,
              "an image file that the descriptor does not name and that is not named like one of "
              "the disk's; it is left alone");
    }
  }
}

// Stops at the first file that cannot be removed; problems mended before it keep their repaired
// flag, and later ones are not tried.
bool RemoveOurLeftovers(std::vector<Problem>* problems, std::string* failure) {
  for (Problem& problem : *problems) {
    const bool copy = problem.kind == kUnfinishedCopy;
    if (!copy && problem.kind != kOrphanImage && problem.kind != kLeftoverTemporary) continue;
    const WideText path = Wide(problem.image);
    // An unfinished copy stands for many files, so its path is the mark and the whole set goes
    // with it; the other kinds are one file each.
    if (copy ? !RemoveUnfinishedCopy(path, failure) : !Remove(path, failure)) return false;
    problem.repaired = true;
  }
  return true;
}

}  // namespace lumo
