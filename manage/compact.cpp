#include "manage/compact.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/all_zero.h"
#include "common/error_cell.h"
#include "manage/bundle_descriptor.h"
#include "manage/image_editor.h"
#include "manage/status.h"

namespace lumo {

namespace {

using Places = std::vector<std::pair<uint64_t, uint64_t>>;  // block, byte place

bool IsZero(const std::vector<uint8_t>& bytes) { return AllZero(bytes.data(), bytes.size()); }

// The images of one storage, base first.
using Chain = std::vector<std::unique_ptr<ImageEditor>>;

// Whether the images below `index` read block `block` as zeros. Where one
// cannot say, the answer is no: the block then stays.
bool OlderReadZeros(const Chain& chain, size_t index, uint64_t block,
                    std::vector<uint8_t>* buffer) {
  for (size_t j = index; j-- > 0;) {
    const ImageEditor& image = *chain[j];
    if (block >= image.Blocks()) return false;
    if (image.expanding() && !image.Holds(block)) continue;
    if (!image.ReadHeld(block, buffer->data())) return false;
    return IsZero(*buffer);
  }
  return true;
}

// Copies each block to its new place, flushes, then repoints the table and
// flushes again: the old copy stays valid until the table names the new.
bool MoveBlocks(ImageEditor& image, const Places& moves, std::vector<uint8_t>* buffer) {
  if (moves.empty()) return true;
  for (const auto& move : moves) {
    if (!image.ReadStored(move.first, buffer->data()) ||
        !image.WriteBlockAt(move.second, buffer->data())) {
      return false;
    }
  }
  return image.Flush() && image.SetEntries(moves) && image.Flush();
}

bool CompactImage(const Chain& chain, size_t index, CompactReport* report) {
  ImageEditor& image = *chain[index];
  const uint64_t blockBytes = image.blockBytes();
  std::vector<uint8_t> buffer(static_cast<size_t>(blockBytes));
  std::vector<uint8_t> older(static_cast<size_t>(blockBytes));

  // Blocks that only repeat the zeros below them.
  Places drops;
  for (uint64_t b = 0; b < image.Blocks(); ++b) {
    if (!image.Holds(b)) continue;
    if (!image.ReadHeld(b, buffer.data())) return false;
    if (IsZero(buffer) && OlderReadZeros(chain, index, b, &older)) drops.emplace_back(b, 0);
  }
  if (!drops.empty() && (!image.SetEntries(drops) || !image.Flush())) return false;
  report->blocksDropped += drops.size();

  // The live blocks packed from the data area's start: a block already on
  // one of the first slots stays, the others fill the free slots.
  Places live;
  for (uint64_t b = 0; b < image.Blocks(); ++b) {
    if (image.Holds(b)) live.emplace_back(b, image.PlaceOf(image.Entry(b)));
  }
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  const uint64_t start = image.DataStart();
  const uint64_t end = start + live.size() * blockBytes;
  std::set<uint64_t> taken;
  Places movers;
  for (const auto& block : live) {
    const uint64_t place = block.second;
    const bool onSlot = place >= start && place < end && (place - start) % blockBytes == 0;
    if (onSlot && taken.insert(place).second) continue;
    movers.push_back(block);
  }

  // A block that overlaps the slots without sitting on one goes past the
  // end first, so that no slot a block moves into still holds live data.
  uint64_t fileEnd = 0;
  if (!image.FileSize(&fileEnd)) return false;
  Places clear;
  uint64_t from = std::max(fileEnd, end);
  for (auto& block : movers) {
    if (block.second >= end || block.second + blockBytes <= start) continue;
    uint64_t place = 0;
    if (!image.PlaceFrom(from, &place)) return false;
    clear.emplace_back(block.first, place);
    block.second = place;
    from = place + blockBytes;
  }
  if (!MoveBlocks(image, clear, &buffer)) return false;

  Places fills;
  uint64_t slot = start;
  for (const auto& block : movers) {
    while (taken.count(slot) != 0) slot += blockBytes;
    fills.emplace_back(block.first, slot);
    taken.insert(slot);
  }
  if (!MoveBlocks(image, fills, &buffer)) return false;
  report->blocksMoved += fills.size();

  if (!image.FileSize(&fileEnd)) return false;
  if (fileEnd > end && (!image.Truncate(end) || !image.Flush())) return false;
  return true;
}

}  // namespace

bool CompactDisk(const WCHAR* path, CompactReport* report, std::string* problem) {
  *report = CompactReport{};
  BundleDescriptor bundle;
  if (!bundle.Open(path, BundleDescriptor::Access::kChange, problem)) return false;
  for (int32_t s = 0; s < bundle.StorageCount(); ++s) {
    const uint32_t blockSectors = static_cast<uint32_t>(bundle.Storage(s).blockSize);
    Chain chain;
    std::vector<std::string> names;
    for (int32_t i = 0; i < bundle.ChainLength(); ++i) {
      tag_ParallelsDiskImageInfo info;
      if (!bundle.ImageOf(s, bundle.ChainGuid(i), &info)) continue;
      std::unique_ptr<WCHAR[]> full = bundle.PathOf(info.fileName);
      auto image = std::make_unique<ImageEditor>();
      if (full == nullptr || !image->Open(full.get(), true, bundle.SectorSize(), blockSectors)) {
        *problem = std::string("the image ") + info.fileName + " cannot be opened for writing";
        if (ErrorCode() == ERR_READ_ONLY) {
          *problem +=
              " (marked in use, a damaged table, or a format extension feature that "
              "forbids changes)";
        }
        return false;
      }
      if (image->DroppedExtension()) {
        report->warnings.push_back(std::string("the format extension of ") + info.fileName +
                                   " (its dirty bitmaps) was dropped: compacting moves the "
                                   "blocks it would describe");
      }
      chain.push_back(std::move(image));
      names.push_back(info.fileName);
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      if (!chain[i]->expanding()) continue;
      uint64_t before = 0;
      uint64_t after = 0;
      if (!chain[i]->FileSize(&before) || !CompactImage(chain, i, report) ||
          !chain[i]->FileSize(&after)) {
        *problem = "compacting " + names[i] + " failed; what was done keeps every snapshot whole";
        return false;
      }
      ++report->images;
      report->bytesBefore += before;
      report->bytesAfter += after;
    }
  }
  return true;
}

}  // namespace lumo
