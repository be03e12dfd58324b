// Where an import comes from: a file, or standard input ("-").
#ifndef ZARNLUMO_TOOLS_LUMO_RAW_INPUT_H_
#define ZARNLUMO_TOOLS_LUMO_RAW_INPUT_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/lumo/disk_files.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

class RawInput {
 public:
  // Throws Failure naming `argument` when it cannot be read, or when it is
  // one of the files of `disk` (named `diskShown`).
  RawInput(const std::string& argument, const DiskFiles& disk, const std::string& diskShown);
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  const std::string& Shown() const { return shown_; }
  // The length in bytes when it is known before reading (a regular file).
  std::optional<uint64_t> KnownSize() const { return size_; }
  // Fills `buffer` as far as the input goes, in reads as large as the room
  // left; returns the bytes read, less than `size` only at the end, or when
  // `*stop` was set while a pipe had nothing to read. Throws Failure on a
  // read error.
  size_t Read(uint8_t* buffer, size_t size, const std::atomic<bool>* stop = nullptr);

 private:
  std::string shown_;
  SystemFile file_;
  std::optional<uint64_t> size_;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_RAW_INPUT_H_
