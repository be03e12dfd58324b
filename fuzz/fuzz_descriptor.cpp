// Fuzz target: the input is a DiskDescriptor.xml placed in a bundle that
// holds a few small valid images. The bundle is opened by its inner file
// and by the path of one image file; each session reads a few ranges and
// writes one. A valid image beside the bundle must never change. First the
// input is parsed both piece by piece and as one document: the two must
// accept the same inputs and read the same descriptor.
#include <cstdio>
#include <cstdlib>

#include "descriptor/descriptor_reader.h"
#include "fuzz/fuzz_session.h"
#include "tests/descriptor_difference.h"

namespace {

using lumo_fuzz::Bytes;
using lumo_fuzz::SessionPlan;

constexpr size_t kMaxInput = 1u << 20;
constexpr uint64_t kStorageSectors = 64;
constexpr uint32_t kBlockSectors = 16;

// The bundle's files are named as creation names them, so that the name
// strategies that run after a refused descriptor find a series too.
const char kBaseFile[] = "disk.hdd.0.{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}.hds";
const char kChildFile[] = "disk.hdd.0.{bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb}.hds";
const char kPlainFile[] = "disk.hdd.1.{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}.hds";

struct Layout {
  lumo_fuzz::path bundle;
  lumo_fuzz::path descriptor;
  lumo_fuzz::path inner;
  std::vector<std::pair<lumo_fuzz::path, Bytes>> images;
  lumo_fuzz::path victim;  // beside the bundle, reachable only by escaping it
  Bytes victimBytes;
};
Layout* g_layout = nullptr;

Bytes Expanding(std::vector<std::pair<uint32_t, Bytes>> blocks) {
  lumo_test::ExpandingImage image;
  image.sectorsPerBlock = kBlockSectors;
  image.totalSectors = kStorageSectors;
  image.dataOffset = 1;
  image.blocks = std::move(blocks);
  return image.Build();
}

void CheckPiecewiseParse(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  DiskDescriptor whole, piecewise;
  const bool wholeAccepted = ParseWholeDescriptor(text, size, &whole);
  const bool piecewiseAccepted = ParseDescriptor(text, size, &piecewise);
  std::string difference;
  if (wholeAccepted != piecewiseAccepted) {
    difference =
        wholeAccepted ? "only the whole parse accepts" : "only the piecewise parse accepts";
  } else if (wholeAccepted) {
    difference = lumo_test::DescriptorDifference(whole, piecewise);
  }
  if (difference.empty()) return;
  std::fprintf(stderr, "piecewise and whole parses differ: %s\n", difference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const lumo_fuzz::path& ws = lumo_fuzz::Workspace();
  g_layout = new Layout;
  g_layout->bundle = ws / "disk.hdd";
  lumo_test::fs::create_directory(g_layout->bundle);
  g_layout->descriptor = g_layout->bundle / "DiskDescriptor.xml";
  g_layout->inner = g_layout->bundle / "disk.hdd";
  lumo_fuzz::WriteFile(g_layout->inner, Bytes{});
  g_layout->images = {
      {g_layout->bundle / kBaseFile,
       Expanding({{0, lumo_test::Pattern(1, 0, kBlockSectors)},
                  {2, lumo_test::Pattern(1, 2 * kBlockSectors, kBlockSectors)}})},
      {g_layout->bundle / kChildFile,
       Expanding({{1, lumo_test::Pattern(2, kBlockSectors, kBlockSectors)}})},
      {g_layout->bundle / kPlainFile, lumo_test::Pattern(3, 0, kStorageSectors)},
  };
  g_layout->victim = ws / "victim.hds";
  g_layout->victimBytes = Expanding({});
  lumo_fuzz::WriteFile(g_layout->victim, g_layout->victimBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  CheckPiecewiseParse(data, size);
  const uint64_t h = lumo_fuzz::Hash(data, size);
  lumo_fuzz::WriteFile(g_layout->descriptor, data, size);

  SessionPlan plan;
  plan.reads = {{0, 8}, {60, 8}, {120, 8}};
  plan.readsFromEnd = {{4, 4}};
  plan.write.sector = h % (2 * kStorageSectors);
  plan.write.count = static_cast<uint32_t>(1 + (h >> 16) % 16);
  plan.seed = h >> 5;
  plan.anywhere = h >> 11;
  plan.zeros = (h >> 40 & 3) == 0;

  // Storages may overlap or share files in a hostile descriptor, so which
  // image a sector reaches can depend on what was read before: these
  // sessions check robustness and confinement, not read-back.
  for (const lumo_fuzz::path& disk : {g_layout->inner, g_layout->bundle / kBaseFile}) {
    for (const auto& [file, bytes] : g_layout->images) lumo_fuzz::WriteFile(file, bytes);
    lumo_fuzz::RunSession(disk, plan, false);
  }
  lumo_fuzz::CheckUnchanged(g_layout->victim, g_layout->victimBytes);
  return 0;
}
