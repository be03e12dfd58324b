/*
 * Builds small disk bundles on disk whose sectors all have predictable content, so that tests can
 * compare what is read or repaired with what was written. The constructors write their files at
 * once and BuildProblemBundle does the same by case name; each starts from expanding images made
 * of numbered blocks. Most faults are made by building a sound image first and then patching
 * single table entries or its length. The expected results in ProblemCases and the branches in
 * BuildProblemBundle are tied together only by the name strings, so both must change together.
 */
#include "manage/manage_test_support.h"

#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/guid.h"
#include "image/extension_test_support.h"
#include "platform/platform_test_helper.h"

namespace lumo_test {

// The bundle folder is made here, but `parent` must already exist. Storage 0 covers sectors 0 to
// 4096 and storage 1 covers 4096 to 8192, which together fill diskSize.
SplitChainBundle::SplitChainBundle(const fs::path& parent) : bundle_(parent / "disk1.hdd") {
  fs::create_directory(bundle_);
  WriteFileBytes(Inner(), {});
  Descriptor d;
  d.diskSize = 8192;
  d.cylinders = 16;
  for (int i = 0; i < 2; ++i) {
    DescriptorStorage s;
    s.start = 4096ull * i;
    s.end = s.start + 4096;
    s.images.push_back(
        {lumo::kBaseSnapshotGuid, i == 0 ? "Compressed" : "Plain", ImageName(i, false)});
    s.images.push_back({kGuidA, "Compressed", ImageName(i, true)});
    d.storages.push_back(s);
  }
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  d.shots.push_back({kGuidA, lumo::kBaseSnapshotGuid});
  WriteFileText(bundle_ / "DiskDescriptor.xml", d.Xml());

  ExpandingImage base;
  base.totalSectors = 4096;
  base.blocks = {{0, Pattern(1, 0, 2048)}};
  WriteFileBytes(Image(0, false), base.Build());
  ExpandingImage top;
  top.totalSectors = 4096;
  // The top holds block 1 alone, so reading storage 0 takes sectors 0 to 2047 from the base and
  // 2048 to 4095 from the top.
  top.blocks = {{1, Pattern(2, 2048, 2048)}};
  WriteFileBytes(Image(0, true), top.Build());
  WriteFileBytes(Image(1, false), Pattern(3, 0, 4096));
  // Reusing `top` keeps its 4096 sectors but drops its block, so each read of storage 1 falls
  // through to the plain base.
  top.blocks.clear();
  WriteFileBytes(Image(1, true), top.Build());
}

std::string SplitChainBundle::ImageName(int storage, bool top) {
  return PieceName("disk1.hdd", static_cast<uint32_t>(storage),
                   top ? kGuidA : lumo::kBaseSnapshotGuid);
}

fs::path SplitChainBundle::Image(int storage, bool top) const {
  return bundle_ / ImageName(storage, top);
}

// The size 0 makes the constructor open the existing disk, for writing too.
std::unique_ptr<CLumoFile> SplitChainBundle::Open() const {
  return std::make_unique<CLumoFile>(ToWide(Inner()).c_str(), nullptr, 0, 0, 0, nullptr);
}

}  // namespace lumo_test

namespace lumo_test {
namespace {

constexpr uint32_t kMiB = 1048576;

// Stores the value with its lowest byte first; the four bytes from `at` on must already exist.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The table follows a 64-byte header with four bytes per block, so block 3's entry is at byte 76.
// An entry counts 512-byte sectors from the start of the file, and 0 means the block is not held.
void SetEntry(Bytes& image, uint32_t block, uint32_t entry) { Put32(image, 64 + 4 * block, entry); }

Descriptor OneStorage(const std::string& file, const std::string& type) {
  Descriptor d;
  d.diskSize = 8192;
  d.cylinders = 16;
  DescriptorStorage s;
  s.end = 8192;
  s.images.push_back({lumo::kBaseSnapshotGuid, type, file});
  d.storages.push_back(s);
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  return d;
}

// Blocks are placed in the order given, from 1 MiB on: Base({0, 2}) puts block 0 at 1 MiB and
// block 2 at 2 MiB, and the file ends at 3 MiB. The offsets patched in below rely on this.
ExpandingImage Base(std::vector<uint32_t> blocks) {
  ExpandingImage image;
  image.totalSectors = 8192;
  for (uint32_t b : blocks) image.blocks.push_back({b, BlockPattern(b)});
  return image;
}

}  // namespace

// Seed and start sector both depend on the block, so a block read from another's place shows up as
// wrong: block 2 is Pattern(3, 4096, 2048).
Bytes BlockPattern(uint32_t block) { return Pattern(block + 1, 2048ull * block, 2048); }

const std::vector<ProblemCase>& ProblemCases() {
  // Built once and kept for the whole run, so references into it stay valid.
  static const std::vector<ProblemCase> cases = {
      {"clean", {}, 0, true, {0, 2}},
      {"leaked-tail", {"leaked-tail"}, 3, true, {0, 2}},
      {"unreferenced-block", {"unreferenced-block"}, 3, true, {0, 2}},
      {"entry-past-end", {"entry-past-end"}, 2, true, {0}},
      {"entry-far-past-end", {"entry-past-end"}, 2, true, {0, 2}},
      {"entry-cut-short", {"entry-past-end"}, 2, true, {0}},  // block 2 ends past the file
      {"entry-in-metadata", {"entry-in-metadata"}, 2, true, {0, 2}},
      // Between the table and the data area: it reads, and so it is kept.
      {"entry-in-padding", {"entry-overlap"}, 2, true, {0, 3}},
      {"entry-overlap", {"entry-overlap"}, 2, true, {0, 3}},    // 3 reads block 0's bytes
      {"entry-shared", {"entry-overlap"}, 2, true, {0, 2, 3}},  // 3 names block 2's place
      // Reads ignore the data offset: every block stays, the field is mended.
      {"data-offset-plus-one", {"data-offset"}, 3, true, {0, 1, 2, 3}},
      {"data-offset-minus-one", {"data-offset"}, 3, true, {0, 1, 2, 3}},
      {"data-offset-far", {"data-offset"}, 3, true, {0, 1, 2, 3}},
      {"data-offset-beyond", {"data-offset"}, 3, true, {0, 1, 2, 3}},
      {"entry-misaligned", {"entry-misaligned", "leaked-tail"}, 2, true, {0, 1}},
      {"empty-flag", {"empty-flag"}, 0, true, {0}},  // a stale mark, a note: block 0 reads fine
      {"in-use", {"in-use"}, 2, true, {0}},
      {"in-use-and-past-end", {"in-use", "entry-past-end"}, 2, true, {0}},
      {"bad-version", {"bad-version"}, 2, false, {}},
      {"table-outside-file", {"table-outside-file"}, 2, false, {}},
      {"plain-short", {"plain-short"}, 2, true, {}},
      {"image-missing", {"image-missing"}, 2, false, {}},
      {"storage-layout", {"storage-layout"}, 2, false, {0}},
      {"chain-broken", {"chain-broken"}, 2, false, {}},
      {"descriptor-missing", {"descriptor-missing"}, 2, false, {0}, true},
      {"descriptor-invalid", {"descriptor-invalid"}, 2, false, {0}, true},
      // Files no descriptor names: ours are removed, a stranger's is kept.
      {"orphan-image", {"orphan-image"}, 3, true, {0, 2}},
      {"leftover-temporary", {"leftover-temporary"}, 3, true, {0, 2}},
      {"stray-image", {"stray-image"}, 3, false, {0, 2}},
      // A format extension: its clusters are used while it is sound; a
      // damaged one is dropped, and the space it took given back.
      {"extension-sound", {}, 0, true, {0, 2}},
      // The hole stays: filling it would only move it up below the
      // extension's clusters.
      {"extension-hole", {"unreferenced-block"}, 3, false, {0, 2}},
      {"extension-checksum", {"leaked-tail", "extension-checksum"}, 2, true, {0, 2}},
      {"bitmap-overlap", {"leaked-tail", "bitmap-overlap"}, 2, true, {0, 2}},
      {"bitmap-outside-file", {"leaked-tail", "bitmap-outside-file"}, 2, true, {0, 2}},
      {"extension-in-use", {"in-use", "extension-stale"}, 2, true, {0, 2}},
  };
  return cases;
}

// Blocks 0 and 2 (and 1, left unreferenced, for the hole), then the
// extension with two bitmaps.
Bytes ExtensionCase(const std::string& name) {
  CraftedExtension crafted;
  crafted.bitmaps = {CraftedBitmap{1, 128, {{0, 128}}, false, 0},
                     CraftedBitmap{2, 256, {{4096, 256}}, false, 0}};
  crafted.badChecksum = name == "extension-checksum";
  if (name == "bitmap-overlap") crafted.firstBitmapClusterAt = kMiB;  // block 0's place
  // 64 MiB is far beyond the end of an image of a few MiB.
  if (name == "bitmap-outside-file") crafted.firstBitmapClusterAt = 64 * kMiB;
  if (name == "extension-in-use") crafted.inUse = lumo::kInUseMarked;
  if (name != "extension-hole") return WithExtension(Base({0, 2}), crafted);
  Bytes image = WithExtension(Base({0, 1, 2}), crafted);
  // Cleared only after the build, so block 1's bytes stay at 2 MiB between blocks 0 and 2 with no
  // entry naming them.
  SetEntry(image, 1, 0);
  return image;
}

// Works from the path alone, so it can give the name before the image exists.
fs::path ProblemImage(const fs::path& inner) {
  return inner.parent_path() / PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid);
}

// Works in stages: the first chain of names alters the builder, the descriptor or the built bytes,
// the next adds extra files, and the last steps write the image and the descriptor. A name without
// a branch yields a sound bundle.
fs::path BuildProblemBundle(const fs::path& dir, const std::string& name) {
  const fs::path bundle = dir / "disk1.hdd";
  fs::create_directory(bundle);
  const fs::path inner = bundle / "disk1.hdd";
  WriteFileBytes(inner, {});
  const std::string file = ProblemImage(inner).filename().u8string();
  Descriptor descriptor = OneStorage(file, "Compressed");
  ExpandingImage base = Base({0, 2});
  // Stays empty when a case only changes fields of `base`; the build further down then fills it.
  Bytes image;

  if (name == "unreferenced-block") {
    base = Base({0, 1, 2});
    image = base.Build();
    SetEntry(image, 1, 0);
  } else if (name == "entry-overlap") {
    base = Base({0});
    image = base.Build();
    SetEntry(image, 3, kMiB / 512);  // block 0's place
  } else if (name == "entry-misaligned") {
    base = Base({0, 1});
    image = base.Build();
    // Block 1 moved one sector up, a free block's room after it.
    Bytes moved(image.begin() + 2 * kMiB, image.begin() + 3 * kMiB);
    image.resize(4 * kMiB, 0);
    // The old copy is wiped so that block 1's bytes exist only at the shifted place; `moved` had
    // to be saved before this.
    std::fill(image.begin() + 2 * kMiB, image.end(), 0);
    std::copy(moved.begin(), moved.end(), image.begin() + 2 * kMiB + 512);
    SetEntry(image, 1, 2 * kMiB / 512 + 1);
  } else if (name == "empty-flag") {
    base = Base({0});
    base.flags = 1;
  } else if (name == "in-use") {
    base = Base({0});
    base.inUse = 0x746F6E59;
  } else if (name == "in-use-and-past-end" || name == "entry-past-end") {
    base = Base({0});
    base.inUse = name == "in-use-and-past-end" ? 0x746F6E59 : 0x32326470;
    image = base.Build();
    // The entry is sector 6144, while a file with block 0 alone ends at 2 MiB, sector 4096.
    SetEntry(image, 3, 3 * kMiB / 512);
  } else if (name == "entry-far-past-end" || name == "entry-shared") {
    image = base.Build();
    // The shared entry is 4096, where block 2 starts; the far one is sector 4194304, 2 GiB into a
    // file of 3 MiB.
    SetEntry(image, 3, name == "entry-shared" ? 2 * kMiB / 512 : 4u << 20);
  } else if (name == "entry-cut-short") {
    image = base.Build();
    // The file shrinks from 3 MiB to 2.5 MiB, so block 2 keeps only its first half.
    image.resize(image.size() - kMiB / 2);
  } else if (name == "entry-in-metadata") {
    base.batEntries = 512;  // the table ends at byte 2112
    image = base.Build();
    // Sector 2 is byte 1024, inside the enlarged table.
    SetEntry(image, 3, 2);
  } else if (name == "entry-in-padding") {
    base = Base({0});
    image = base.Build();
    // Sector 1 is byte 512, past the small table. A block of 1 MiB from there runs 512 bytes into
    // block 0, hence the overlap.
    SetEntry(image, 3, 1);
  } else if (name.rfind("data-offset-", 0) == 0) {
    base = Base({0, 1, 2, 3});
    // The right value is 2048, the sector where block 0 starts.
    base.headerDataOffset = name == "data-offset-plus-one"    ? 2049
                            : name == "data-offset-minus-one" ? 2047
                            : name == "data-offset-beyond"    ? 6144
                                                              : 0xFFFFFFFF;
  } else if (name == "bad-version") {
    base.version = 3;
  } else if (name == "table-outside-file") {
    image = base.Build();
    // Patched into the finished image, so the file stays at 3 MiB, shorter than the table it
    // claims.
    Put32(image, 32, 1u << 20);  // batEntries: a table of 4 MiB
  } else if (name == "storage-layout") {
    // The only storage still ends at 8192, which leaves sectors 8192 to 10239 in no storage.
    descriptor.diskSize = 10240;
  } else if (name == "chain-broken") {
    // The storage holds the later snapshot's image but not its parent's.
    descriptor.storages[0].images = {{kGuidA, "Compressed", PieceName("disk1.hdd", 0, kGuidA)}};
    descriptor.shots.push_back({kGuidA, lumo::kBaseSnapshotGuid});
    ExpandingImage child = Base({});
    WriteFileBytes(bundle / PieceName("disk1.hdd", 0, kGuidA), child.Build());
  }
  if (name == "orphan-image") {
    // A snapshot's image that an interrupted create left behind.
    WriteFileBytes(bundle / PieceName("disk1.hdd", 0, kGuidA), Base({}).Build());
  } else if (name == "stray-image") {
    // The name does not follow the piece naming, which is what sets a stray image apart from an
    // orphan.
    WriteFileBytes(bundle / "spare.hds", Base({}).Build());
  } else if (name == "leftover-temporary") {
    WriteFileText(bundle / "DiskDescriptor.xml.new", descriptor.Xml());
  }
  if (name.rfind("extension-", 0) == 0 || name.rfind("bitmap-", 0) == 0) {
    image = ExtensionCase(name);
  }
  if (image.empty()) image = base.Build();
  // Has to follow the build above. The extra 1.5 MiB is not a whole number of blocks, and no entry
  // points to it.
  if (name == "leaked-tail") image.resize(image.size() + 3 * kMiB / 2, 0x5a);

  if (name == "plain-short") {
    descriptor = OneStorage(file, "Plain");
    // 8000 sectors is 192 short of the 8192 that the descriptor gives the storage.
    image = Pattern(7, 0, 8000);
  }
  // A broken chain lacks the parent image; a file left of it would be an orphan.
  if (name != "image-missing" && name != "chain-broken") WriteFileBytes(ProblemImage(inner), image);
  if (name == "descriptor-invalid") {
    // The root element is never closed, so this does not parse as XML.
    WriteFileText(bundle / "DiskDescriptor.xml", "<Parallels_disk_image>not a descriptor");
  } else if (name != "descriptor-missing") {
    WriteFileText(bundle / "DiskDescriptor.xml", descriptor.Xml());
  }
  return inner;
}

TrimChain::TrimChain(const fs::path& dir) {
  BundleShape shape;
  shape.shots = {lumo::kBaseSnapshotGuid, kGuidA};
  shape.storageSectors = kSectors;
  shape.blockSectors = kBlock;
  const Bundle bundle = shape.Build([](uint32_t, size_t shot) {
    const uint32_t* seeds = shot == 0 ? kBaseSeeds : kTopSeeds;
    const std::vector<uint32_t> order =
        shot == 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{2, 3, 5, 1, 7};
    ExpandingImage image;
    image.totalSectors = kSectors;
    // A block's place in the file follows `order`, while its pattern follows its number, so the
    // top's block 1 sits fourth yet holds Pattern(3, 2048, 2048).
    for (uint32_t b : order) image.blocks.push_back({b, Pattern(seeds[b], b * kBlock, kBlock)});
    return image.Build();
  });
  inner = bundle.Write(dir / "disk1.hdd");
  base = inner.parent_path() / PieceName("disk1.hdd", 0, lumo::kBaseSnapshotGuid);
  top = inner.parent_path() / PieceName("disk1.hdd", 0, kGuidA);
  for (uint32_t b = 0; b < kBlocks; ++b) {
    // The top wins over the base and seed 0 means not held: block 1 has seeds 2 and 3 and reads as
    // 3, block 0 falls back to the base's 1, and blocks 4 and 6 read as zeros.
    const uint32_t seed = kTopSeeds[b] != 0 ? kTopSeeds[b] : kBaseSeeds[b];
    const Bytes part = seed == 0 ? Bytes(kBlock * 512, 0) : Pattern(seed, b * kBlock, kBlock);
    mirror.insert(mirror.end(), part.begin(), part.end());
  }
}

#ifndef _WIN32
bool KilledAt(unsigned calls, int nth, const std::function<bool()>& operation) {
  const pid_t child = fork();
  if (child == 0) {
    // Armed in the child only, so the parent's own calls are not counted or killed.
    KillAtNthCall(calls, nth);
    // _exit skips the exit handlers and buffered output inherited from the test process, which
    // would otherwise run twice.
    _exit(operation() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  // Any other signal or a nonzero exit fails the test here, so false with no failure means the
  // operation completed. A caller can raise `nth` until that happens.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "at call " << nth;
  return false;
}
#endif

}  // namespace lumo_test
