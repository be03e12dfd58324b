// Where an export goes: a regular file, in which all-zero pieces become holes,
// standard output ("-"), or any other writable file (a device, a pipe).
#ifndef ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_
#define ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "tools/lumo/disk_files.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

class RawOutput {
 public:
  // Opens (creating or emptying) `argument`; throws Failure naming it. A
  // file of `disk` (named `diskShown`) is refused before anything in it
  // changes. `sync`: Finish makes the file durable.
  RawOutput(const std::string& argument, const DiskFiles& disk, const std::string& diskShown,
            bool sync = false);
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;

  bool IsStandardOutput() const { return standard_; }
  // Appends `size` bytes. In a regular file each run of data is one
  // positioned write and runs of zeros are skipped over; anything else gets
  // every byte in order. Throws Failure.
  void Write(const uint8_t* data, size_t size);
  // Appends `size` zero bytes: a hole in a regular file, written out
  // elsewhere. Throws Failure.
  void WriteZeros(uint64_t size);
  // Gives a regular file its full length (it may end in a hole), makes it
  // durable when asked, and closes it. Throws Failure.
  void Finish();

 private:
  void WriteRun(uint64_t at, const uint8_t* data, size_t size);

  std::string shown_;
  SystemFile file_;
  bool standard_ = false;
  bool sparse_ = false;
  bool sync_ = false;
  uint64_t written_ = 0;              // bytes accounted for, holes included
  std::unique_ptr<uint8_t[]> zeros_;  // what WriteZeros writes where no hole can be
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_
