/*
 * Turns bytes that arrive in arbitrary pieces into dump lines: Feed gathers them into a 16-byte
 * buffer, PrintLine formats or folds each full one, and Finish, called after the last Feed,
 * flushes the rest and prints the end offset.
 */
#include "tools/lumo/hex_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumo_cli {

HexDumper::HexDumper(std::ostream& out, uint64_t firstOffset) : out_(out), offset_(firstOffset) {}

void HexDumper::Feed(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t take = std::min(size, sizeof pending_ - pendingSize_);
    std::memcpy(pending_ + pendingSize_, data, take);
    pendingSize_ += take;
    data += take;
    size -= take;
    if (pendingSize_ == sizeof pending_) PrintLine(pending_, pendingSize_);
  }
}

void HexDumper::PrintLine(const uint8_t* line, size_t size) {
  const uint64_t at = offset_;
  offset_ += size;
  // Must precede the early return below: with the buffer still counted full, Feed would take 0
  // bytes and loop forever.
  pendingSize_ = 0;
  if (size == 16 && havePrevious_ && std::memcmp(line, previous_, 16) == 0) {
    if (!inRepeat_) out_ << "*\n";
    inRepeat_ = true;
    return;
  }
  inRepeat_ = false;
  std::memcpy(previous_, line, size);
  // After a short line previous_ ends in stale bytes, so it must not be compared.
  havePrevious_ = size == 16;

  // The longest line needs 87 bytes: 17 for a 16-digit offset and its space, 49 hex, 3, 16 text,
  // 2.
  char text[100];
  int used = std::snprintf(text, sizeof text, "%08llx ", static_cast<unsigned long long>(at));
  for (size_t i = 0; i < 16; ++i) {
    const char* format = i == 8 ? "  %02x" : " %02x";
    if (i < size) {
      used += std::snprintf(text + used, sizeof text - used, format, line[i]);
    } else {
      used += std::snprintf(text + used, sizeof text - used, i == 8 ? "    " : "   ");
    }
  }
  used += std::snprintf(text + used, sizeof text - used, "  |");
  for (size_t i = 0; i < size; ++i) {
    text[used++] = line[i] >= 0x20 && line[i] < 0x7f ? static_cast<char>(line[i]) : '.';
  }
  text[used++] = '|';
  text[used++] = '\n';
  out_.write(text, used);
}

void HexDumper::Finish() {
  if (pendingSize_ > 0) PrintLine(pending_, pendingSize_);
  char text[32];
  std::snprintf(text, sizeof text, "%08llx\n", static_cast<unsigned long long>(offset_));
  out_ << text;
}

}  // namespace lumo_cli
