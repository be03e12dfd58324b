/*
 * Opens the source of an import, a named file or standard input, and hands out its bytes in order.
 * The constructor makes the refusals, so by the time Read runs the input is open and known not to
 * belong to the disk being written.
 */
#include "tools/lumo/raw_input.h"

#include <system_error>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/system.h"

namespace lumo_cli {

RawInput::RawInput(const std::string& argument, const DiskFiles& disk, const std::string& diskShown)
    : shown_(argument) {
  if (argument == "-") {
    file_.UseStandardInput();
    shown_ = "standard input";
  } else {
    const fs::path path = AbsolutePath(PathFromUtf8(argument));
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) throw Failure(argument + ": no such file");
    if (fs::is_directory(status)) throw Failure(argument + " is a folder, not a raw image");
    if (fs::is_regular_file(status)) {
      // The size is a bonus: when it cannot be had, size_ stays empty and the input is opened all
      // the same.
      const uintmax_t size = fs::file_size(path, error);
      if (!error) size_ = size;
    }
    if (!file_.OpenForReading(path)) {
      throw Failure("cannot read " + argument + ": " + SystemErrorText());
    }
  }
  // Asked of the open file and not of its name, so redirected standard input goes through the same
  // check.
  if (disk.Holds(file_.Identity())) {
    throw Failure(shown_ + " is one of the files of the disk " + diskShown +
                  "; nothing was written");
  }
}

size_t RawInput::Read(uint8_t* buffer, size_t size, const std::atomic<bool>* stop) {
  size_t total = 0;
  while (total < size) {
    // A pipe may keep a read waiting for ever: it is only read once it has
    // something, so that a stop is seen in between.
    while (stop != nullptr && !file_.WaitForInput(100)) {
      if (stop->load()) return total;
    }
    size_t got = 0;
    if (!file_.Read(buffer + total, size - total, &got)) {
      throw Failure("reading " + shown_ + " failed: " + SystemErrorText());
    }
    // A read that succeeds with no bytes is the end of the input; a merely short one goes round
    // again.
    if (got == 0) break;
    total += got;
  }
  return total;
}

}  // namespace lumo_cli
