// A bundle the snapshot suites change step by step, with a mirror of what
// every snapshot on its chain must read.
#ifndef ZARNLUMO_MANAGE_SNAPSHOT_TEST_SUPPORT_H_
#define ZARNLUMO_MANAGE_SNAPSHOT_TEST_SUPPORT_H_

#include <map>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace lumo_test {

// disk1.hdd with two storages of 8192 sectors (blocks of 2048), built by
// the fixture builder: storage 0 an expanding base holding blocks 0 and 2,
// storage 1 a plain base.
class MirroredBundle {
 public:
  static constexpr uint64_t kStorageSectors = 8192;
  static constexpr uint64_t kDiskSectors = 2 * kStorageSectors;

  explicit MirroredBundle(const fs::path& parent);
  // A copy of the bundle's files and the mirror under `parent`.
  MirroredBundle CopyTo(const fs::path& parent) const;

  fs::path Bundle() const { return bundle_; }
  fs::path Inner() const { return bundle_ / "disk1.hdd"; }
  // The chain as the descriptor has it, base first.
  std::vector<std::string> Chain() const;
  // Every image file the descriptor names.
  std::vector<fs::path> Images() const;

  // The operations under test; each asserts success and updates the mirror.
  std::string Snapshot();
  void Delete(const std::string& guid);
  // Writes through the disk opened at its newest snapshot; `seed` 0 writes zeros.
  void Write(uint64_t sector, uint64_t count, uint32_t seed);

  // The first snapshot that does not read as its mirror, with the sector
  // where it differs; empty when all do. With `wholeMirror`, a snapshot of
  // the mirror missing from the chain is a difference too.
  std::string Differences(bool wholeMirror = true) const;

  // What snapshot `guid` reads, whole.
  Bytes ReadSnapshot(const std::string& guid) const;

  std::map<std::string, Bytes> mirror;  // by GUID

 private:
  MirroredBundle() = default;
  fs::path bundle_;
};

}  // namespace lumo_test

#endif  // ZARNLUMO_MANAGE_SNAPSHOT_TEST_SUPPORT_H_
