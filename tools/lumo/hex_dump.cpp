#include "tools/lumo/hex_dump.h"

#include <cstdio>
#include <cstring>

namespace lumo_cli {

HexDumper::HexDumper(std::ostream& out, uint64_t firstOffset) : out_(out), offset_(firstOffset) {}

void HexDumper::Feed(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 16 <= size; at += 16, offset_ += 16) {
    const uint8_t* line = data + at;
    if (havePrevious_ && std::memcmp(line, previous_, 16) == 0) {
      if (!inRepeat_) out_ << "*\n";
      inRepeat_ = true;
      continue;
    }
    inRepeat_ = false;
    std::memcpy(previous_, line, 16);
    havePrevious_ = true;

    char text[100];
    int used = std::snprintf(text, sizeof text, "%08llx ", static_cast<unsigned long long>(offset_));
    for (int i = 0; i < 16; ++i) {
      used += std::snprintf(text + used, sizeof text - used, i == 8 ? "  %02x" : " %02x", line[i]);
    }
    used += std::snprintf(text + used, sizeof text - used, "  |");
    for (int i = 0; i < 16; ++i) {
      text[used++] = line[i] >= 0x20 && line[i] < 0x7f ? static_cast<char>(line[i]) : '.';
    }
    text[used++] = '|';
    text[used++] = '\n';
    out_.write(text, used);
  }
}

void HexDumper::Finish() {
  char text[32];
  std::snprintf(text, sizeof text, "%08llx\n", static_cast<unsigned long long>(offset_));
  out_ << text;
}

}  // namespace lumo_cli
