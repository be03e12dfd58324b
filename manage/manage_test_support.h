// Bundles the manage/ suites share: a split disk with a snapshot chain whose
// every block holds a known pattern.
#ifndef ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_
#define ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/lumo_file.h"
#include "tests/fixture.h"

namespace lumo_test {

// disk1.hdd with two storages of 4096 sectors (blocks of 2048) and the
// chain base -> kGuidA (the top):
//   storage 0: base expanding, block 0 = Pattern(1); top expanding, block 1 = Pattern(2)
//   storage 1: base plain = Pattern(3, 0, 4096); top expanding, no blocks
class SplitChainBundle {
 public:
  explicit SplitChainBundle(const fs::path& parent);

  fs::path Bundle() const { return bundle_; }
  fs::path Inner() const { return bundle_ / "disk1.hdd"; }
  fs::path Image(int storage, bool top) const;
  static std::string ImageName(int storage, bool top);
  // The base's blocks start at the first 1 MiB boundary.
  static constexpr uint64_t kFirstBlock = 1048576;

  std::unique_ptr<CLumoFile> Open() const;

 private:
  fs::path bundle_;
};

// One bundle per fault a check knows: one storage of 8192 sectors (four
// blocks of 2048), its base image holding block b as BlockPattern(b), then
// the named fault put into it.
struct ProblemCase {
  const char* name;
  std::vector<std::string> kinds;  // what a check finds, in its order
  int exitCode;                    // of "lumo check"
  bool mendable;                   // "lumo check --repair" leaves nothing
  std::vector<uint32_t> sound;     // blocks that read the same before and after repair
  // "lumo check --repair" makes the descriptor anew from the image files
  // (the library's repair alone leaves it).
  bool rebuilt = false;
};
const std::vector<ProblemCase>& ProblemCases();

Bytes BlockPattern(uint32_t block);
// Writes the bundle of case `name` into `dir`; returns its inner file.
fs::path BuildProblemBundle(const fs::path& dir, const std::string& name);
// The base image of such a bundle.
fs::path ProblemImage(const fs::path& inner);

// disk1.hdd of one storage of kSectors sectors (eight blocks of 2048) and
// the chain base -> kGuidA (the top), for giving blocks back:
//   base: blocks 0 and 1; top: blocks 2, 3, 5, 1 and 7, placed in that
//   order, so that block 1 lies after 2, 3 and 5 and block 7 ends the file.
// Blocks 4 and 6 are held by neither. Each block holds the pattern of its
// seed (kBaseSeeds, kTopSeeds) at its sectors.
struct TrimChain {
  static constexpr uint32_t kBlock = 2048;
  static constexpr uint32_t kBlocks = 8;
  static constexpr uint64_t kSectors = kBlocks * kBlock;
  static constexpr uint32_t kBaseSeeds[kBlocks] = {1, 2, 0, 0, 0, 0, 0, 0};
  static constexpr uint32_t kTopSeeds[kBlocks] = {0, 3, 4, 5, 0, 6, 0, 7};

  // Writes the bundle into `dir` (replacing one there).
  explicit TrimChain(const fs::path& dir);

  fs::path inner;
  fs::path base;
  fs::path top;
  Bytes mirror;  // what the disk reads, whole
};

#ifndef _WIN32
// Runs `operation` in a child process that kills itself (SIGKILL) at the
// `nth` of its platform calls of the kinds in `calls`. True when it was
// killed; false when it got to the end first, which must have succeeded.
bool KilledAt(unsigned calls, int nth, const std::function<bool()>& operation);
#endif

}  // namespace lumo_test

#endif  // ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_
