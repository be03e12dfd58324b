#include "manage/image_check.h"

#include <algorithm>
#include <set>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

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

// Entries reads refuse, past the end, off the grid or over another's block,
// as the table's owner judged them; then the space no entry uses.
void ExamineTable(const StorageImage& imageFile, const ImageLayout& layout,
                  ImageFindings* findings) {
  const BlockTable& table = layout.table;
  std::set<uint64_t> touched;  // slots of the block grid that a block in the file touches
  uint64_t reach = 0;          // end of the furthest block in the file
  for (uint32_t i = 0; i < table.entries.size(); ++i) {
    const EntryState state = table.states[i];
    if (state == EntryState::kFree) continue;
    const uint64_t place = table.Place(table.entries[i]);
    const std::string at = "block " + std::to_string(i) + " at byte " + std::to_string(place);
    switch (state) {
      case EntryState::kInHeader:
        Add(findings, imageFile, "entry-in-metadata", i, Severity::kCorruption,
            at + " lies in the image's header or table; reads of it fail");
        findings->drop.push_back(i);
        continue;
      case EntryState::kPastEnd:
        Add(findings, imageFile, "entry-past-end", i, Severity::kCorruption,
            at + " lies past the end of the file (" + std::to_string(table.fileSize) +
                " bytes); reads of it fail");
        findings->drop.push_back(i);
        continue;
      case EntryState::kShort:
        Add(findings, imageFile, "entry-past-end", i, Severity::kCorruption,
            at + " ends past the end of the file (" + std::to_string(table.fileSize) +
                " bytes); reads of its last sectors fail");
        break;
      case EntryState::kOverlap:
        Add(findings, imageFile, "entry-overlap", i, Severity::kCorruption,
            at + " shares bytes with another block");
        findings->move.push_back(i);
        break;
      case EntryState::kMisaligned:
        Add(findings, imageFile, "entry-misaligned", i, Severity::kCorruption,
            at + " is not on the image's block boundaries");
        findings->move.push_back(i);
        break;
      case EntryState::kFree:
      case EntryState::kSound:
        break;
    }
    const uint64_t end = place + table.blockBytes;
    if (end > table.fileSize) findings->growTo = std::max(findings->growTo, end);
    reach = std::max(reach, end);
    if (end <= table.origin) continue;
    const uint64_t first = place < table.origin ? 0 : (place - table.origin) / table.blockBytes;
    for (uint64_t slot = first; slot <= (end - 1 - table.origin) / table.blockBytes; ++slot) {
      touched.insert(slot);
    }
  }

  // The extension's clusters are used, not leaked, while it is sound; a
  // damaged one is dropped by repair, and its space then becomes a leak.
  if (layout.extension.Sound()) {
    for (uint64_t place : layout.extension.clusters) {
      touched.insert((place - table.origin) / table.blockBytes);
      reach = std::max(reach, place + table.blockBytes);
    }
  }

  // Whole grid slots that no block touches, below the last block.
  const uint64_t slots = reach > table.origin ? (reach - table.origin) / table.blockBytes : 0;
  for (uint64_t s = 0; s < slots; ++s) {
    if (touched.count(s) != 0 || layout.holes.count(s) != 0) continue;
    Add(findings, imageFile, "unreferenced-block", -1, Severity::kLeak,
        "the block at byte " + std::to_string(table.origin + s * table.blockBytes) +
            " is used by no entry");
  }
  findings->keepEnd = std::max(reach, std::max(table.tableEnd, table.origin));
  if (table.fileSize > findings->keepEnd) {
    Add(findings, imageFile, "leaked-tail", -1, Severity::kLeak,
        std::to_string(table.fileSize - findings->keepEnd) +
            " bytes past the last block (at byte " + std::to_string(findings->keepEnd) +
            ") are used by no entry");
  }

  // Room for growth that a writer killed mid-way never gave back. Less than
  // a block past the end is the file system's own rounding.
  if (layout.allocatedBytes > table.fileSize + table.blockBytes) {
    Add(findings, imageFile, "reserved-tail", -1, Severity::kLeak,
        std::to_string(layout.allocatedBytes - table.fileSize) +
            " bytes are held past the end of the file (" + std::to_string(table.fileSize) +
            " bytes) and used by nothing");
    findings->releaseReserve = true;
  }

  // Reads never use the field, but other programs may judge blocks by it.
  const uint64_t implied = table.ImpliedDataOffset(imageFile.sectorSize);
  if (layout.dataOffset != 0 && layout.dataOffset != implied) {
    Add(findings, imageFile, "data-offset", -1, Severity::kLeak,
        "the header puts the data area at sector " + std::to_string(layout.dataOffset) +
            ", the blocks at sector " + std::to_string(implied) + " (they read as written)");
    findings->mendDataOffset = true;
  }

  const uint32_t flags = LoadLe32(layout.header + kOffFlags);
  if ((flags & HEADER_FLAG_EMPTY) && table.allocated != 0) {
    // Their data reads back all the same: a stale mark, as a peer that
    // writes into a new image may leave it.
    Add(findings, imageFile, "empty-flag", -1, Severity::kNote,
        "the header still marks the image empty, yet " + std::to_string(table.allocated) +
            " blocks are allocated (they read as written)");
    findings->clearEmpty = true;
  }
}

// The free slots below the last block that the file system holds no space
// for. A hole under an allocated entry is not looked for: it reads as
// zeros, as a block written with zeros does, so nothing could tell it wrong.
void FindHoles(HANDLE file, ImageLayout* layout) {
  const BlockTable& table = layout->table;
  std::set<uint64_t> starts;
  for (uint32_t entry : table.entries) {
    if (entry != 0) starts.insert(table.Place(entry));
  }
  for (uint64_t place = table.origin; place + table.blockBytes <= table.blocksEnd;
       place += table.blockBytes) {
    if (starts.count(place) == 0 && !HoldsData(file, place, table.blockBytes)) {
      layout->holes.insert((place - table.origin) / table.blockBytes);
    }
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
  if (!DecodeExpandingHeader(decoded, imageFile.sectorSize, imageFile.blockSectors, &expanding,
                             true)) {
    return true;
  }
  // A writer killed while it held room for growth leaves it held.
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
    layout->allocatedBytes = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
  }
  layout->decoded = true;
  layout->dataOffset = LoadLe32(layout->header + kOffDataOffset);
  const uint64_t blockBytes = static_cast<uint64_t>(expanding.blockSectors) * imageFile.sectorSize;
  if (LoadBlockTable(file, expanding, blockBytes, imageFile.sectorSize,
                     LoadLe32(decoded + kOffDataOffset), &layout->table)) {
    layout->usable = true;
    FindHoles(file, layout);
    return LoadFormatExtension(file, layout->header, layout->table, &layout->extension);
  }
  // A table that does not fit the file is a finding; one that cannot be
  // read stops the check.
  return layout->table.fileSize < layout->table.tableEnd;
}

// A damaged extension, and one whose header marks must change: its bitmaps
// are stale either way.
void ExamineExtension(const StorageImage& imageFile, const ImageLayout& layout,
                      ImageFindings* findings) {
  const LoadedExtension& extension = layout.extension;
  if (!extension.Present()) return;
  if (!extension.Sound()) {
    // Peers refuse to open an image whose extension does not check out.
    Add(findings, imageFile, FaultName(extension.fault), -1, Severity::kCorruption,
        extension.detail + "; repair drops the extension and its bitmaps");
    findings->dropExtension = true;
    return;
  }
  if (findings->clearInUse) {
    Add(findings, imageFile, "extension-stale", -1, Severity::kNote,
        "the image was not closed cleanly, so its dirty bitmaps are stale; repair drops the "
        "extension as it clears the in-use mark");
    findings->dropExtension = true;
  }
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
    } else if (!layout.decoded) {
      Unmendable(&findings, imageFile, "bad-header",
                 "the header cannot be used: no usable block size, or an extension where none "
                 "is allowed");
    } else {
      Unmendable(&findings, imageFile, "table-outside-file",
                 "the block table ends at byte " + std::to_string(layout.table.tableEnd) +
                     ", past the end of the file (" + std::to_string(layout.fileSize) + " bytes)");
    }
    return findings;
  }
  const uint64_t blockSectors = layout.table.blockBytes / imageFile.sectorSize;
  if (static_cast<uint64_t>(layout.table.entries.size()) * blockSectors < imageFile.sectors) {
    Unmendable(&findings, imageFile, "table-short",
               "the block table has " + std::to_string(layout.table.entries.size()) +
                   " entries, too few for the storage's " + std::to_string(imageFile.sectors) +
                   " sectors");
  }
  ExamineTable(imageFile, layout, &findings);
  ExamineExtension(imageFile, layout, &findings);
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
