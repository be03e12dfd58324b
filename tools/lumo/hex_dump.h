// The canonical hex and ASCII dump: offset, 16 bytes in hexadecimal, the same
// bytes as text; a run of lines equal to the one before shows as "*".
#ifndef ZARNLUMO_TOOLS_LUMO_HEX_DUMP_H_
#define ZARNLUMO_TOOLS_LUMO_HEX_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace lumo_cli {

class HexDumper {
 public:
  // Offsets shown start at `firstOffset` (the disk byte of the first sector).
  HexDumper(std::ostream& out, uint64_t firstOffset);

  // Data may arrive in pieces of any size.
  void Feed(const uint8_t* data, size_t size);
  // Prints a last short line, then the offset after the last byte.
  void Finish();

 private:
  void PrintLine(const uint8_t* line, size_t size);

  std::ostream& out_;
  uint64_t offset_;
  uint8_t previous_[16] = {};
  bool havePrevious_ = false;
  bool inRepeat_ = false;
  uint8_t pending_[16] = {};
  size_t pendingSize_ = 0;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_HEX_DUMP_H_
