// Where an export goes: a regular file, in which all-zero chunks become holes,
// standard output ("-"), or any other writable file (a device, a pipe).
#ifndef ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_
#define ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/lumo/disk_files.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

class RawOutput {
 public:
  // Opens (creating or emptying) `argument`; throws Failure naming it. A
  // file of `disk` (named `diskShown`) is refused before anything in it
  // changes.
  RawOutput(const std::string& argument, const DiskFiles& disk, const std::string& diskShown);
  ~RawOutput();
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;

  bool IsStandardOutput() const { return file_ == stdout; }
  // Appends `size` bytes; in a regular file, runs of zeros are skipped over.
  void Write(const uint8_t* data, size_t size);
  // Flushes, closes and gives a file that ended in a hole its full length.
  void Finish();

 private:
  void WriteRun(const uint8_t* data, size_t size);

  std::string shown_;
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool sparse_ = false;
  uint64_t written_ = 0;   // bytes accounted for, holes included
  uint64_t position_ = 0;  // the stream's position
};

bool IsAllZero(const uint8_t* data, size_t size);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_RAW_OUTPUT_H_
