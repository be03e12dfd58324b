#include "manage/image_check.h"

#include <algorithm>
#include <set>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

uint64_t AlignUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

void Add(ImageFindings* findings, const StorageImage& imageFile, const char* kind, int64_t block,
         Severity severity, const std::string& text) {
  findings->problems.push_back(Problem{imageFile.shown, kind, block, severity, text, false});
}

void Unmendable(ImageFindings* findings, const StorageImage& imageFile, const char* kind,
                const std::string& text) {
  Add(findings, imageFile, kind, -1, Severity::kCorruption, text);
  findings->mendable = false;
}

void ExaminePlain(const StorageImage& imageFile, const ImageLayout& layout,
                  ImageFindings* findings) {
  const uint64_t want = imageFile.sectors * imageFile.sectorSize;
  if (layout.fileSize < want) {
    // Reads of the missing end fail; zeros there are what a fresh plain image holds.
    Add(findings, imageFile, "plain-short", -1, Severity::kCorruption,
        "the plain image holds " + std::to_string(layout.fileSize) + " bytes, its storage needs " +
            std::to_string(want));
  } else if (layout.fileSize > want) {
    // Not cut: the bytes may matter to whoever made the storage that short.
    Add(findings, imageFile, "plain-long", -1, Severity::kLeak,
        "the plain image holds " + std::to_string(layout.fileSize - want) +
            " bytes beyond its storage's " + std::to_string(want));
    findings->mendable = false;
  }
  findings->keepEnd = std::max(layout.fileSize, want);
}

struct Extent {
  uint64_t place;
  uint32_t index;
};

// Entries past the end, into the metadata, off the grid or over another's
// block; then the space no entry uses.
void ExamineTable(const StorageImage& imageFile, const ImageLayout& layout,
                  ImageFindings* findings) {
  std::vector<Extent> kept;
  uint64_t allocated = 0;
  for (uint32_t i = 0; i < layout.table.size(); ++i) {
    const uint32_t entry = layout.table[i];
    if (entry == 0) continue;
    ++allocated;
    const uint64_t place = BlockPlace(layout, entry);
    const std::string at = "block " + std::to_string(i) + " at byte " + std::to_string(place);
    if (place < layout.origin) {
      Add(findings, imageFile, "entry-in-metadata", i, Severity::kCorruption,
          at + " lies in the image's header or table, before its data area");
      findings->drop.push_back(i);
    } else if (place + layout.blockBytes > layout.fileSize) {
      Add(findings, imageFile, "entry-past-end", i, Severity::kCorruption,
          at + " ends past the end of the file (" + std::to_string(layout.fileSize) + " bytes)");
      findings->drop.push_back(i);
    } else {
      kept.push_back({place, i});
    }
  }

  std::sort(kept.begin(), kept.end(), [](const Extent& a, const Extent& b) {
    return a.place != b.place ? a.place < b.place : a.index < b.index;
  });
  uint64_t reach = 0;  // end of the furthest block kept so far
  uint32_t reachIndex = 0;
  for (const Extent& e : kept) {
    const std::string at = "block " + std::to_string(e.index) + " at byte " + std::to_string(e.place);
    if (e.place < reach) {
      Add(findings, imageFile, "entry-overlap", e.index, Severity::kCorruption,
          at + " overlaps block " + std::to_string(reachIndex));
      findings->move.push_back(e.index);
    } else if ((e.place - layout.origin) % layout.blockBytes != 0) {
      Add(findings, imageFile, "entry-misaligned", e.index, Severity::kCorruption,
          at + " is not on the image's block boundaries");
      findings->move.push_back(e.index);
    }
    if (e.place + layout.blockBytes > reach) {
      reach = e.place + layout.blockBytes;
      reachIndex = e.index;
    }
  }

  // Whole grid slots that no kept block touches, below the last block.
  std::set<uint64_t> touched;
  for (const Extent& e : kept) {  // every kept block lies in the data area
    const uint64_t first = (e.place - layout.origin) / layout.blockBytes;
    const uint64_t last = (e.place + layout.blockBytes - 1 - layout.origin) / layout.blockBytes;
    for (uint64_t slot = first; slot <= last; ++slot) touched.insert(slot);
  }
  const uint64_t slots = reach > layout.origin ? (reach - layout.origin) / layout.blockBytes : 0;
  for (uint64_t s = 0; s < slots; ++s) {
    if (touched.count(s) != 0) continue;
    Add(findings, imageFile, "unreferenced-block", -1, Severity::kLeak,
        "the block at byte " + std::to_string(layout.origin + s * layout.blockBytes) +
            " is used by no entry");
  }
  findings->keepEnd = std::max(reach, std::max(layout.tableEnd, layout.origin));
  if (layout.fileSize > findings->keepEnd) {
    Add(findings, imageFile, "leaked-tail", -1, Severity::kLeak,
        std::to_string(layout.fileSize - findings->keepEnd) + " bytes past the last block (at byte " +
            std::to_string(findings->keepEnd) + ") are used by no entry");
  }

  const uint32_t flags = LoadLe32(layout.header + kOffFlags);
  if ((flags & HEADER_FLAG_EMPTY) && allocated != 0) {
    // Their data reads back all the same: a stale mark, as a peer that
    // writes into a new image may leave it.
    Add(findings, imageFile, "empty-flag", -1, Severity::kLeak,
        "the header still marks the image empty, yet " + std::to_string(allocated) +
            " blocks are allocated (they read as written)");
    findings->clearEmpty = true;
  }
}

}  // namespace

bool ReadImageLayout(HANDLE file, const StorageImage& imageFile, ImageLayout* layout) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || !ReadHeader(file, layout->header)) return false;
  layout->fileSize = static_cast<uint64_t>(size.QuadPart);
  layout->expanding = IsImageHeader(layout->header);
  if (!layout->expanding) return true;

  uint8_t decoded[kHeaderSize];
  std::copy(layout->header, layout->header + kHeaderSize, decoded);
  ExpandingLayout expanding;
  if (!DecodeExpandingHeader(decoded, imageFile.sectorSize, imageFile.blockSectors,
                             &expanding)) {
    return true;
  }
  layout->unit = expanding.batUnit;
  layout->blockBytes = static_cast<uint64_t>(expanding.blockSectors) * imageFile.sectorSize;
  layout->tableEnd = TableEnd(expanding.batEntries);
  if (layout->tableEnd > layout->fileSize) return true;

  const uint64_t dataStart = std::max<uint64_t>(
      static_cast<uint64_t>(LoadLe32(decoded + kOffDataOffset)) * imageFile.sectorSize,
      AlignUp(layout->tableEnd, imageFile.sectorSize));
  layout->origin = AlignUp(dataStart, layout->unit);
  layout->table.resize(expanding.batEntries);
  std::vector<uint8_t> raw(4ull * expanding.batEntries);
  if (!raw.empty() && !ReadAt(file, kBatOffset, raw.data(), static_cast<uint32_t>(raw.size()))) {
    return false;
  }
  for (size_t i = 0; i < layout->table.size(); ++i) layout->table[i] = LoadLe32(&raw[4 * i]);
  layout->usable = true;
  return true;
}

ImageFindings ExamineImage(const StorageImage& imageFile, const ImageLayout& layout) {
  ImageFindings findings;
  if (!layout.expanding) {
    if (imageFile.recordedExpanding) {
      Unmendable(&findings, imageFile, "bad-magic",
                 "the descriptor records an expanding image, but the file does not start with "
                 "an expanding image's magic, so it is read as a plain image");
    }
    ExaminePlain(imageFile, layout, &findings);
    return findings;
  }
  const uint32_t version = LoadLe32(layout.header + kOffVersion);
  if (LoadLe32(layout.header + kOffInUse) == kInUseMarked) {
    Add(&findings, imageFile, "in-use", -1, Severity::kCorruption,
        "the header is marked in use (\"Ynot\"): a program that had the image open did not "
        "close it, and the image refuses writes");
    findings.clearInUse = true;
  }
  if (!layout.usable) {
    if (version > kMaxVersion) {
      Unmendable(&findings, imageFile, "bad-version",
                 "the header's version is " + std::to_string(version) + "; 0 to 2 are known");
    } else if (layout.unit == 0) {
      Unmendable(&findings, imageFile, "bad-header",
                 "the header cannot be used: no usable block size, or an extension where none "
                 "is allowed");
    } else {
      Unmendable(&findings, imageFile, "table-outside-file",
                 "the block table ends at byte " + std::to_string(layout.tableEnd) +
                     ", past the end of the file (" + std::to_string(layout.fileSize) + " bytes)");
    }
    return findings;
  }
  const uint64_t blockSectors = layout.blockBytes / imageFile.sectorSize;
  if (static_cast<uint64_t>(layout.table.size()) * blockSectors < imageFile.sectors) {
    Unmendable(&findings, imageFile, "table-short",
               "the block table has " + std::to_string(layout.table.size()) +
                   " entries, too few for the storage's " + std::to_string(imageFile.sectors) +
                   " sectors");
  }
  ExamineTable(imageFile, layout, &findings);
  return findings;
}

bool CheckImageFile(const StorageImage& imageFile, std::vector<Problem>* problems,
                    std::string* failure) {
  ScopedHandle file(OpenExistingFileForReading(imageFile.path.c_str()));
  ImageLayout layout;
  if (!file.valid() || !ReadImageLayout(file.get(), imageFile, &layout)) {
    *failure = "cannot read " + imageFile.shown + ": " + SystemErrorText(GetLastError());
    return false;
  }
  ImageFindings findings = ExamineImage(imageFile, layout);
  problems->insert(problems->end(), findings.problems.begin(), findings.problems.end());
  return true;
}

}  // namespace lumo
