#include "manage/repair.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/utf8.h"
#include "disk/descriptor_file.h"
#include "image/block_table.h"
#include "image/format_extension.h"
#include "manage/orphan_files.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

bool SetSize(HANDLE file, uint64_t size) {
  return SetFileLength(file, size) && FlushFileBuffers(file);
}

// The table reaches the file only after the data it points at is durable,
// so that a crash leaves either the old places or the new ones.
bool WriteTable(HANDLE file, const BlockTable& table) {
  return WriteBlockTable(file, nullptr, table.entries.data(),
                         static_cast<uint32_t>(table.entries.size()));
}

uint64_t SlotPlace(const BlockTable& table, uint64_t slot) {
  return table.origin + slot * table.blockBytes;
}

// Slots of the block grid that a block at `place` touches.
void Touch(const BlockTable& table, uint64_t place, std::set<uint64_t>* touched) {
  const uint64_t end = place + table.blockBytes;
  if (end <= table.origin) return;
  const uint64_t first = place < table.origin ? 0 : (place - table.origin) / table.blockBytes;
  for (uint64_t slot = first; slot <= (end - 1 - table.origin) / table.blockBytes; ++slot) {
    touched->insert(slot);
  }
}

class BlockMover {
 public:
  BlockMover(HANDLE file, BlockTable* table)
      : file_(file), table_(table), buffer_(new uint8_t[table->blockBytes]) {}

  // Copies entry `index`'s block into `slot` and points the entry there (in
  // memory). False when the copy failed or the place does not fit an entry.
  bool Move(uint32_t index, uint64_t slot) {
    const uint64_t to = SlotPlace(*table_, slot);
    const uint32_t bytes = static_cast<uint32_t>(table_->blockBytes);
    if (to / table_->unit > UINT32_MAX) {
      SetLastError(ERROR_FILE_TOO_LARGE);
      return false;
    }
    if (!ReadAt(file_, table_->Place(table_->entries[index]), buffer_.get(), bytes) ||
        !WriteAt(file_, to, buffer_.get(), bytes)) {
      return false;
    }
    table_->entries[index] = static_cast<uint32_t>(to / table_->unit);
    return true;
  }

 private:
  HANDLE file_;
  BlockTable* table_;
  std::unique_ptr<uint8_t[]> buffer_;
};

// Clears exactly the entries reads refuse: nothing that reads back is lost.
bool Drop(HANDLE file, BlockTable& table, const ImageFindings& findings) {
  for (uint32_t index : findings.drop) table.entries[index] = 0;
  return WriteTable(file, table);
}

// Gives every block that shares space or sits off the grid a free slot.
// Destinations are free of every block the table on disk still names, so a
// crash before the table is written loses nothing.
bool Relocate(HANDLE file, BlockTable& table, const ImageFindings& findings,
              const std::set<uint64_t>& fixed) {
  std::set<uint64_t> touched = fixed;
  for (uint32_t entry : table.entries) {
    if (entry != 0) Touch(table, table.Place(entry), &touched);
  }
  BlockMover mover(file, &table);
  uint64_t slot = 0;
  for (uint32_t index : findings.move) {
    while (touched.count(slot) != 0) ++slot;
    if (!mover.Move(index, slot)) return false;
    touched.insert(slot);
  }
  return WriteTable(file, table);
}

// Moves the last blocks into the holes below them. Each hole was free before
// this pass, and what a move frees lies above every block left, so no block
// is written where the table on disk still names another.
bool FillHoles(HANDLE file, BlockTable& table, bool* moved) {
  std::map<uint64_t, uint32_t> used;  // slot -> entry index
  for (uint32_t i = 0; i < table.entries.size(); ++i) {
    if (table.entries[i] == 0) continue;
    used[(table.Place(table.entries[i]) - table.origin) / table.blockBytes] = i;
  }
  BlockMover mover(file, &table);
  uint64_t hole = 0;
  *moved = false;
  while (!used.empty()) {
    while (used.count(hole) != 0) ++hole;
    auto last = std::prev(used.end());
    if (hole > last->first) break;
    const uint32_t index = last->second;
    used.erase(last);
    if (!mover.Move(index, hole)) return false;
    used[hole] = index;
    *moved = true;
  }
  return !*moved || WriteTable(file, table);
}

bool MendHeader(HANDLE file, const ImageLayout& layout, const ImageFindings& findings,
                uint32_t sectorSize) {
  uint8_t header[kHeaderSize];
  std::copy(layout.header, layout.header + kHeaderSize, header);
  if (findings.clearEmpty) {
    StoreLe32(header + kOffFlags, LoadLe32(header + kOffFlags) & ~HEADER_FLAG_EMPTY);
  }
  if (findings.mendDataOffset) {
    StoreLe32(header + kOffDataOffset, layout.table.ImpliedDataOffset(sectorSize));
  }
  // Only a sound image loses its in-use mark: the mark keeps writers off.
  if (findings.clearInUse && findings.mendable) StoreLe32(header + kOffInUse, kInUseCreated);
  return WriteBlockTable(file, header, nullptr, 0);
}

// The grid slots of a sound extension's clusters: blocks moved about must
// leave them be.
std::set<uint64_t> ExtensionSlots(const ImageLayout& layout) {
  std::set<uint64_t> slots;
  if (!layout.extension.Sound()) return slots;
  for (uint64_t place : layout.extension.clusters) {
    slots.insert((place - layout.table.origin) / layout.table.blockBytes);
  }
  return slots;
}

// The header no longer names the extension; its clusters become space
// nothing uses. The in-use mark goes with it only where repair may clear it.
bool DropExtension(HANDLE file, const ImageLayout& layout, const ImageFindings& findings) {
  uint8_t header[kHeaderSize];
  std::copy(layout.header, layout.header + kHeaderSize, header);
  const uint32_t inUse = LoadLe32(header + kOffInUse);
  DropExtensionFromHeader(header);
  // A mark that repair may not clear stays.
  if (inUse == kInUseMarked && !findings.mendable) StoreLe32(header + kOffInUse, inUse);
  return WriteBlockTable(file, header, nullptr, 0);
}

bool HasLeakInside(const ImageFindings& findings) {
  for (const Problem& problem : findings.problems) {
    if (problem.kind == "unreferenced-block") return true;
  }
  return false;
}

bool NeedsMending(const std::vector<Problem>& problems, const StorageImage& imageFile) {
  for (const Problem& problem : problems) {
    if (problem.image == imageFile.shown) return true;
  }
  return false;
}

// Marks what the second check no longer finds as repaired, and adds what it
// finds anew.
void Compare(const CheckReport& after, CheckReport* before) {
  auto same = [](const Problem& a, const Problem& b) {
    return a.image == b.image && a.kind == b.kind && a.block == b.block && a.text == b.text;
  };
  for (Problem& problem : before->problems) {
    problem.repaired = std::none_of(after.problems.begin(), after.problems.end(),
                                    [&](const Problem& p) { return same(p, problem); });
  }
  for (const Problem& problem : after.problems) {
    if (std::none_of(before->problems.begin(), before->problems.end(),
                     [&](const Problem& p) { return same(p, problem); })) {
      before->problems.push_back(problem);
    }
  }
  before->ran = after.ran;
  before->failure = after.failure;
}

}  // namespace

bool RepairImage(HANDLE file, const StorageImage& imageFile) {
  // Each pass leaves the file consistent; the next one reads it afresh.
  for (int pass = 0; pass < 8; ++pass) {
    ImageLayout layout;
    if (!ReadImageLayout(file, imageFile, &layout)) return false;
    const ImageFindings findings = ExamineImage(imageFile, layout);
    if (!layout.expanding) {
      const uint64_t want = imageFile.sectors * imageFile.sectorSize;
      return layout.fileSize >= want || SetSize(file, want);
    }
    if (!layout.usable) return true;
    // A damaged or stale extension goes before anything moves, so that no
    // block lands on a cluster it still names.
    if (findings.dropExtension) {
      if (!DropExtension(file, layout, findings)) return false;
      continue;
    }
    // Refused entries go first, so that growing the file cannot bring one
    // back to life; then blocks cut short get their missing end as zeros,
    // so that every block can be copied whole; then the strays move.
    if (!findings.drop.empty()) {
      if (!Drop(file, layout.table, findings)) return false;
      continue;
    }
    if (findings.growTo > layout.fileSize) {
      if (!SetSize(file, findings.growTo)) return false;
      continue;
    }
    if (!findings.move.empty()) {
      if (!Relocate(file, layout.table, findings, ExtensionSlots(layout))) return false;
      continue;
    }
    // A sound extension's clusters stay where they are, and a hole below them
    // would only move up: its bitmaps are worth more than the space.
    if (HasLeakInside(findings) && !(layout.extension.Present() && layout.extension.Sound())) {
      bool moved = false;
      if (!FillHoles(file, layout.table, &moved)) return false;
      if (moved) continue;
    }
    if (layout.fileSize > findings.keepEnd) {
      if (!SetSize(file, findings.keepEnd)) return false;
      continue;
    }
    if (findings.releaseReserve) {
      // An allocation size at the file's end gives back what lies past it.
      FILE_ALLOCATION_INFO info;
      info.AllocationSize.QuadPart = static_cast<LONGLONG>(layout.fileSize);
      if (!SetFileInformationByHandle(file, FileAllocationInfo, &info, sizeof info) ||
          !FlushFileBuffers(file)) {
        return false;
      }
      continue;
    }
    if (findings.clearEmpty || findings.mendDataOffset ||
        (findings.clearInUse && findings.mendable)) {
      return MendHeader(file, layout, findings, imageFile.sectorSize);
    }
    return true;
  }
  return true;
}

void RepairDisk(const WCHAR* path, DiskCheck* out) {
  CheckDisk(path, out);
  if (!out->report.ran) return;
  const auto& problems = out->report.problems;
  if (std::any_of(problems.begin(), problems.end(),
                  [](const Problem& p) { return p.kind == "unfinished-copy"; })) {
    // Removed whole; nothing of it is left to check again.
    if (!RemoveOurLeftovers(&out->report.problems, &out->report.failure)) out->report.ran = false;
    return;
  }

  // Every file is claimed before anything changes, so that a disk in use is
  // left as it was: the descriptor, which every opener of the bundle holds,
  // even when no image needs mending, so that a repair beside a reader is
  // refused whatever it finds.
  std::unique_ptr<WCHAR[]> descriptor(new WCHAR[kPathUnits]());
  std::unique_ptr<ScopedHandle> bundle;
  if (DescriptorPathBeside(path, descriptor.get()) &&
      GetFileAttributesW(descriptor.get()) != INVALID_FILE_ATTRIBUTES) {
    bundle.reset(new ScopedHandle(OpenForShare(descriptor.get(), SharePolicy::kExclusiveWriter)));
    // A descriptor that may only be read leaves the claim to the images.
    if (!bundle->valid() && GetLastError() == ERROR_SHARING_VIOLATION) {
      out->report.ran = false;
      out->report.failure = "cannot repair " + Utf8String(descriptor.get()) + ": " +
                            SystemErrorText(ERROR_SHARING_VIOLATION) + "; nothing was changed";
      return;
    }
  }
  std::vector<std::pair<const StorageImage*, std::unique_ptr<ScopedHandle>>> claimed;
  for (const StorageImage& imageFile : out->images) {
    if (!NeedsMending(out->report.problems, imageFile)) continue;
    auto file = std::make_unique<ScopedHandle>(
        OpenForShare(imageFile.path.c_str(), SharePolicy::kExclusiveWriter));
    if (!file->valid()) {
      out->report.ran = false;
      out->report.failure = "cannot repair " + imageFile.shown + ": " +
                            SystemErrorText(GetLastError()) + "; nothing was changed";
      return;
    }
    claimed.emplace_back(&imageFile, std::move(file));
  }
  for (auto& [imageFile, file] : claimed) {
    if (!RepairImage(file->get(), *imageFile)) {
      out->report.ran = false;
      out->report.failure =
          "repairing " + imageFile->shown + " failed: " + SystemErrorText(GetLastError());
      return;
    }
  }
  claimed.clear();
  if (!RemoveOurLeftovers(&out->report.problems, &out->report.failure)) {
    out->report.ran = false;
    return;
  }
  bundle.reset();

  DiskCheck again;
  CheckDisk(path, &again);
  Compare(again.report, &out->report);
}

}  // namespace lumo
