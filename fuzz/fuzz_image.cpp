// Fuzz target: the input is a whole image file. It is opened as a lone
// image, then as the base of a two-image chain whose child is a valid
// expanding image; each session reads several ranges, writes one and reads
// it back.
#include <cstring>

#include "common/guid.h"
#include "fuzz/fuzz_session.h"

namespace {

using lumo_fuzz::Bytes;
using lumo_fuzz::Range;
using lumo_fuzz::SessionPlan;

constexpr size_t kMaxInput = 4u << 20;
// Blocks larger than this are not written: appending one costs as much as
// the block, which would only slow the search down.
constexpr uint64_t kMaxWrittenBlockBytes = 16u << 20;
constexpr uint64_t kChainSectors = 128;
constexpr uint32_t kChildBlockSectors = 16;

struct Layout {
  lumo_fuzz::path lone;   // the input alone in a directory
  lumo_fuzz::path inner;  // inner file of the chain's bundle
  lumo_fuzz::path base;   // the input as the chain's base
  lumo_fuzz::path child;
  Bytes childBytes;
};
Layout* g_layout = nullptr;

uint32_t Load32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Load64(const uint8_t* p) { return Load32(p) | static_cast<uint64_t>(Load32(p + 4)) << 32; }

bool IsExpanding(const uint8_t* data, size_t size) {
  return size >= 16 && (std::memcmp(data, "WithoutFreeSpace", 16) == 0 ||
                        std::memcmp(data, "WithouFreSpacExt", 16) == 0);
}

uint32_t BlockSectors(const uint8_t* data, size_t size) {
  const uint32_t own = size >= 32 ? Load32(data + 28) : 0;
  return own != 0 ? own : 2048;
}

// Whether a successful write of `w` into the lone image must read back: a
// hostile table can make blocks overlap, and then a write into one block
// legitimately shows in another. Blocks that the write allocates anew are
// appended past everything, so a write that touches only unallocated blocks
// has a single possible outcome.
bool WriteHasOneOutcome(const uint8_t* data, size_t size, const Range& w) {
  if (!IsExpanding(data, size)) return true;
  const uint32_t blockSectors = BlockSectors(data, size);
  const uint32_t entries = size >= 36 ? Load32(data + 32) : 0;
  for (uint64_t b = w.sector / blockSectors; b <= (w.sector + w.count - 1) / blockSectors; ++b) {
    if (b >= entries) return true;  // the write stops there and reports failure
    const uint64_t at = 64 + 4 * b;
    if (at + 4 > size) return true;  // the table cannot be read: the open fails
    if (Load32(data + at) != 0) return false;
  }
  return true;
}

Range LoneWrite(const uint8_t* data, size_t size, uint64_t h) {
  uint64_t total = size / 512;
  if (IsExpanding(data, size)) {
    if (size < 44 ||
        static_cast<uint64_t>(BlockSectors(data, size)) * 512 > kMaxWrittenBlockBytes) {
      return Range{};
    }
    total = Load64(data + 36);
  }
  const uint64_t window = std::min<uint64_t>(total, 4096);
  if (window == 0) return Range{};
  Range w;
  w.sector = h % window;
  w.count = static_cast<uint32_t>(std::min<uint64_t>(1 + (h >> 20) % 24, total - w.sector));
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const lumo_fuzz::path& ws = lumo_fuzz::Workspace();
  g_layout = new Layout;
  lumo_test::fs::create_directory(ws / "lone");
  g_layout->lone = ws / "lone" / "image.hds";
  const lumo_fuzz::path bundle = ws / "chain.hdd";
  g_layout->base = bundle / "base.hds";
  g_layout->child = bundle / "child.hds";

  lumo_test::ExpandingImage child;
  child.sectorsPerBlock = kChildBlockSectors;
  child.totalSectors = kChainSectors;
  child.dataOffset = 1;
  child.blocks = {{1, lumo_test::Pattern(7, kChildBlockSectors, kChildBlockSectors)}};
  g_layout->childBytes = child.Build();

  // The images are written for each input.
  lumo_test::Bundle chain;
  chain.name = "chain.hdd";
  lumo_test::Descriptor& d = chain.descriptor;
  d.diskSize = kChainSectors;
  d.storages = {{0,
                 kChainSectors,
                 kChildBlockSectors,
                 {{lumo_test::kGuidA, "Compressed", "base.hds"},
                  {lumo_test::kGuidB, "Compressed", "child.hds"}}}};
  d.shots = {{lumo_test::kGuidA, lumo::kNullGuid}, {lumo_test::kGuidB, lumo_test::kGuidA}};
  g_layout->inner = chain.Write(bundle);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const uint64_t h = lumo_fuzz::Hash(data, size);
  const bool zeros = (h >> 40 & 3) == 0;

  // The input as a disk of its own.
  lumo_fuzz::WriteFile(g_layout->lone, data, size);
  SessionPlan lone;
  lone.reads = {{0, 8}, {2040, 16}};
  lone.readsFromEnd = {{8, 8}};
  lone.write = LoneWrite(data, size, h);
  lone.seed = h;
  lone.anywhere = h >> 7;
  lone.zeros = zeros;
  const bool oneOutcome = lone.write.count > 0 && WriteHasOneOutcome(data, size, lone.write);
  lumo_fuzz::SessionResult r = lumo_fuzz::RunSession(g_layout->lone, lone, oneOutcome);
  if (r.wrote && oneOutcome) lumo_fuzz::CheckReopened(g_layout->lone, lone.write, r.written);

  // The input below a valid child, which alone is written.
  lumo_fuzz::WriteFile(g_layout->base, data, size);
  lumo_fuzz::WriteFile(g_layout->child, g_layout->childBytes);
  SessionPlan chain;
  chain.reads = {{0, 8}, {12, 8}, {60, 16}};
  chain.readsFromEnd = {{8, 8}};
  chain.write.sector = (h >> 8) % kChainSectors;
  chain.write.count = static_cast<uint32_t>(
      std::min<uint64_t>(1 + (h >> 28) % 24, kChainSectors - chain.write.sector));
  chain.seed = h >> 3;
  chain.anywhere = h >> 9;
  chain.zeros = zeros;
  r = lumo_fuzz::RunSession(g_layout->inner, chain, true);
  if (r.wrote) lumo_fuzz::CheckReopened(g_layout->inner, chain.write, r.written);
  return 0;
}
