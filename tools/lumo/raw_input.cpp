#include "tools/lumo/raw_input.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

RawInput::RawInput(const std::string& argument, const DiskFiles& disk,
                   const std::string& diskShown)
    : shown_(argument) {
  if (argument == "-") {
    UseBinaryMode(stdin);
    file_ = stdin;
    shown_ = "standard input";
  } else {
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
  if (disk.Holds(IdentityOf(file_))) {
    throw Failure(shown_ + " is one of the files of the disk " + diskShown +
                  "; nothing was written");
  }
}

RawInput::~RawInput() {
  if (file_ != nullptr && file_ != stdin) std::fclose(file_);
}

size_t RawInput::Read(uint8_t* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    errno = 0;
    const size_t wanted = size - total;
    const size_t got = std::fread(buffer + total, 1, wanted, file_);
    total += got;
    if (got == wanted) break;
    if (!std::ferror(file_)) break;  // the end of the input
    // A stop request interrupts the wait for a pipe: what came so far is kept.
    if (errno != EINTR) throw Failure("reading " + shown_ + " failed: " + std::strerror(errno));
    std::clearerr(file_);
    if (InterruptRequested()) break;
  }
  return total;
}

}  // namespace lumo_cli
