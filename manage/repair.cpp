#include "manage/repair.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/file_io.h"
#include "common/little_endian.h"
#include "manage/orphan_files.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

bool SetSize(HANDLE file, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
         FlushFileBuffers(file);
}

// The table reaches the file only after the data it points at is durable,
// so that a crash leaves either the old places or the new ones.
bool WriteTable(HANDLE file, const std::vector<uint32_t>& table) {
  if (!FlushFileBuffers(file)) return false;
  std::vector<uint8_t> raw(4 * table.size());
  for (size_t i = 0; i < table.size(); ++i) StoreLe32(&raw[4 * i], table[i]);
  return (raw.empty() || WriteAt(file, kBatOffset, raw.data(), static_cast<uint32_t>(raw.size()))) &&
         FlushFileBuffers(file);
}

uint64_t SlotPlace(const ImageLayout& layout, uint64_t slot) {
  return layout.origin + slot * layout.blockBytes;
}

// Slots of the block grid that a block at `place` touches.
void Touch(const ImageLayout& layout, uint64_t place, std::set<uint64_t>* touched) {
  const uint64_t end = place + layout.blockBytes;
  if (end <= layout.origin) return;
  const uint64_t first = place < layout.origin ? 0 : (place - layout.origin) / layout.blockBytes;
  for (uint64_t slot = first; slot <= (end - 1 - layout.origin) / layout.blockBytes; ++slot) {
    touched->insert(slot);
  }
}

class BlockMover {
 public:
  BlockMover(HANDLE file, ImageLayout* layout)
      : file_(file), layout_(layout), buffer_(new uint8_t[layout->blockBytes]) {}

  // Copies entry `index`'s block into `slot` and points the entry there (in
  // memory). False when the copy failed or the place does not fit an entry.
  bool Move(uint32_t index, uint64_t slot) {
    const uint64_t to = SlotPlace(*layout_, slot);
    const uint32_t bytes = static_cast<uint32_t>(layout_->blockBytes);
    if (to / layout_->unit > UINT32_MAX) {
      SetLastError(ERROR_FILE_TOO_LARGE);
      return false;
    }
    if (!ReadAt(file_, BlockPlace(*layout_, layout_->table[index]), buffer_.get(), bytes) ||
        !WriteAt(file_, to, buffer_.get(), bytes)) {
      return false;
    }
    layout_->table[index] = static_cast<uint32_t>(to / layout_->unit);
    return true;
  }

 private:
  HANDLE file_;
  ImageLayout* layout_;
  std::unique_ptr<uint8_t[]> buffer_;
};

// Clears the entries that point nowhere sound and gives every block that
// shares space or sits off the grid a free slot. Destinations are free of
// every block the table on disk still names, so a crash before the table is
// written loses nothing.
bool Relocate(HANDLE file, ImageLayout& layout, const ImageFindings& findings) {
  for (uint32_t index : findings.drop) layout.table[index] = 0;
  std::set<uint64_t> touched;
  for (uint32_t entry : layout.table) {
    if (entry != 0) Touch(layout, BlockPlace(layout, entry), &touched);
  }
  BlockMover mover(file, &layout);
  uint64_t slot = 0;
  for (uint32_t index : findings.move) {
    while (touched.count(slot) != 0) ++slot;
    if (!mover.Move(index, slot)) return false;
    touched.insert(slot);
  }
  return WriteTable(file, layout.table);
}

// Moves the last blocks into the holes below them. Each hole was free before
// this pass, and what a move frees lies above every block left, so no block
// is written where the table on disk still names another.
bool FillHoles(HANDLE file, ImageLayout& layout, bool* moved) {
  std::map<uint64_t, uint32_t> used;  // slot -> entry index
  for (uint32_t i = 0; i < layout.table.size(); ++i) {
    if (layout.table[i] == 0) continue;
    used[(BlockPlace(layout, layout.table[i]) - layout.origin) / layout.blockBytes] = i;
  }
  BlockMover mover(file, &layout);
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
  return !*moved || WriteTable(file, layout.table);
}

bool MendHeader(HANDLE file, const ImageLayout& layout, const ImageFindings& findings) {
  uint8_t header[kHeaderSize];
  std::copy(layout.header, layout.header + kHeaderSize, header);
  if (findings.clearEmpty) {
    StoreLe32(header + kOffFlags, LoadLe32(header + kOffFlags) & ~HEADER_FLAG_EMPTY);
  }
  // Only a sound image loses its in-use mark: the mark keeps writers off.
  if (findings.clearInUse && findings.mendable) StoreLe32(header + kOffInUse, kInUseCreated);
  return WriteAt(file, 0, header, sizeof header) && FlushFileBuffers(file);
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
    if (!findings.drop.empty() || !findings.move.empty()) {
      if (!Relocate(file, layout, findings)) return false;
      continue;
    }
    if (HasLeakInside(findings)) {
      bool moved = false;
      if (!FillHoles(file, layout, &moved)) return false;
      if (moved) continue;
    }
    if (layout.fileSize > findings.keepEnd) {
      if (!SetSize(file, findings.keepEnd)) return false;
      continue;
    }
    if (findings.clearEmpty || (findings.clearInUse && findings.mendable)) {
      return MendHeader(file, layout, findings);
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
  // left as it was.
  std::vector<std::pair<const StorageImage*, std::unique_ptr<ScopedHandle>>> claimed;
  for (const StorageImage& imageFile : out->images) {
    if (!NeedsMending(out->report.problems, imageFile)) continue;
    auto file = std::make_unique<ScopedHandle>(
        CreateFileW(imageFile.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file->valid()) {
      out->report.ran = false;
      out->report.failure =
          "cannot repair " + imageFile.shown + ": " + SystemErrorText(GetLastError()) +
          "; nothing was changed";
      return;
    }
    claimed.emplace_back(&imageFile, std::move(file));
  }
  for (auto& [imageFile, file] : claimed) {
    if (!RepairImage(file->get(), *imageFile)) {
      out->report.ran = false;
      out->report.failure = "repairing " + imageFile->shown + " failed: " +
                            SystemErrorText(GetLastError());
      return;
    }
  }
  claimed.clear();
  if (!RemoveOurLeftovers(&out->report.problems, &out->report.failure)) {
    out->report.ran = false;
    return;
  }

  DiskCheck again;
  CheckDisk(path, &again);
  Compare(again.report, &out->report);
}

}  // namespace lumo
