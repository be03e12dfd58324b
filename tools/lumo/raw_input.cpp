#include "tools/lumo/raw_input.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

RawInput::RawInput(const std::string& argument) : shown_(argument) {
  if (argument == "-") {
    UseBinaryMode(stdin);
    file_ = stdin;
    shown_ = "standard input";
    return;
  }
  const fs::path path = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure(argument + ": no such file");
  if (fs::is_directory(status)) throw Failure(argument + " is a folder, not a raw image");
  if (fs::is_regular_file(status)) {
    const uintmax_t size = fs::file_size(path, error);
    if (!error) size_ = size;
  }
  errno = 0;
  file_ = OpenFile(path, "rb");
  if (file_ == nullptr) throw Failure("cannot read " + argument + ": " + std::strerror(errno));
}

RawInput::~RawInput() {
  if (file_ != nullptr && file_ != stdin) std::fclose(file_);
}

size_t RawInput::Read(uint8_t* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    errno = 0;
    const size_t got = std::fread(buffer + total, 1, size - total, file_);
    total += got;
    if (got == 0) {
      if (std::ferror(file_)) throw Failure("reading " + shown_ + " failed: " + std::strerror(errno));
      break;
    }
  }
  return total;
}

}  // namespace lumo_cli
