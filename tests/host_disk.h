// A disk driven exactly as a host drives it (the three exports and the slot
// table, nothing else), the error cell, and checks of image files as they
// lie on disk.
#ifndef ZARNLUMO_TESTS_HOST_DISK_H_
#define ZARNLUMO_TESTS_HOST_DISK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ZarnLumo.h"
#include "tests/error_cell_guard.h"
#include "tests/fixture.h"

namespace lumo_test {

// Registers a cell for its lifetime.
class ErrorCell {
 public:
  int32_t value() const { return value_; }
  void Clear() { value_ = 0; }

 private:
  int32_t value_ = 0;
  ErrorCellGuard registered_{&value_};
};

// A host object on an open disk; destroying it closes the disk.
class HostDisk {
 public:
  // Null when the library refuses to open `path`.
  static std::unique_ptr<HostDisk> Open(const fs::path& path);
  ~HostDisk();
  HostDisk(const HostDisk&) = delete;
  HostDisk& operator=(const HostDisk&) = delete;

  uint32_t SectorSize();
  uint64_t TotalSectors();  // from the disk-information record
  // The slots' results: true only for the whole count.
  bool Read(uint64_t sector, uint32_t count, Bytes* out);
  bool Write(uint64_t sector, const Bytes& data);
  // Every sector of the disk, read in pieces; false when any piece fails.
  bool ReadAll(Bytes* out);
  // The Close slot: the object stays, the next transfer reopens.
  bool Close();
  bool IsOpen();

 private:
  explicit HostDisk(LumoIOObject* object) : object_(object) {}
  LumoIOObject* object_;
};

// Problems of an expanding image file's table as stored: entries whose
// block lies in the header or the table, or does not lie wholly inside the
// file. Empty when there are none or the file is not an expanding image.
std::string TableProblems(const fs::path& image);

#ifndef _WIN32
// Runs `qemu-img check` on an image file. Returns its exit status (0 clean,
// 3 leaked space only) and its output in `report`; -1 when it cannot run.
int QemuImgCheck(const fs::path& image, std::string* report);
#endif

}  // namespace lumo_test

#endif  // ZARNLUMO_TESTS_HOST_DISK_H_
