// Bundles the manage/ suites share: a split disk with a snapshot chain whose
// every block holds a known pattern.
#ifndef ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_
#define ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_

#include <memory>
#include <string>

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

}  // namespace lumo_test

#endif  // ZARNLUMO_MANAGE_MANAGE_TEST_SUPPORT_H_
