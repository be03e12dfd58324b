#include "tools/lumo/raw_output.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/all_zero.h"
#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

// Holes are made per granule, so a piece with a little data in it still
// leaves its zero parts unwritten.
constexpr size_t kHoleGranule = 64 << 10;

// Zeros written out at once where the output takes no holes.
constexpr size_t kZeroPiece = 1 << 20;

}  // namespace

RawOutput::RawOutput(const std::string& argument, const DiskFiles& disk,
                     const std::string& diskShown, bool sync)
    : shown_(argument), sync_(sync) {
  // A file that holds nothing is not emptied: some file systems write back
  // at close every file that was cut to nothing, taking the cost of a sync.
  bool holdsData = true;
  if (argument == "-") {
    file_.UseStandardOutput();
    standard_ = true;
    shown_ = "standard output";
  } else {
    const fs::path path = AbsolutePath(PathFromUtf8(argument));
    std::error_code error;
    if (fs::is_directory(fs::status(path, error))) {
      throw Failure(argument + " is a folder, not a file to write");
    }
    // Emptied only once it is known not to be the disk's own.
    if (!file_.OpenForWriting(path)) {
      throw Failure("cannot write " + argument + ": " + SystemErrorText());
    }
    // Only a regular file can take holes; a device or pipe gets every byte.
    sparse_ = file_.IsRegular();
    holdsData = !sparse_ || fs::file_size(path, error) != 0 || error;
  }
  if (disk.Holds(file_.Identity())) {
    throw Failure(shown_ + " is one of the files of the disk " + diskShown +
                  "; nothing was written");
  }
  // The holes are skipped over, so what the file held before must go.
  if (sparse_ && holdsData && !file_.SetLength(0)) {
    throw Failure("cannot empty " + argument + ": " + SystemErrorText());
  }
}

void RawOutput::Write(const uint8_t* data, size_t size) {
  if (!sparse_) {
    WriteRun(written_, data, size);
    written_ += size;
    return;
  }
  size_t at = 0;
  while (at < size) {
    // Skip the zero granules, then write the data granules that follow as one.
    while (at < size && lumo::AllZero(data + at, std::min(kHoleGranule, size - at))) {
      at += std::min(kHoleGranule, size - at);
    }
    size_t end = at;
    while (end < size && !lumo::AllZero(data + end, std::min(kHoleGranule, size - end))) {
      end += std::min(kHoleGranule, size - end);
    }
    if (end > at) WriteRun(written_ + at, data + at, end - at);
    at = end;
  }
  written_ += size;
}

void RawOutput::WriteZeros(uint64_t size) {
  if (sparse_) {
    written_ += size;
    return;
  }
  if (zeros_ == nullptr) zeros_.reset(new uint8_t[kZeroPiece]());
  while (size != 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, kZeroPiece));
    WriteRun(written_, zeros_.get(), piece);
    written_ += piece;
    size -= piece;
  }
}

void RawOutput::WriteRun(uint64_t at, const uint8_t* data, size_t size) {
  if (!file_.WriteAt(at, data, size)) {
    throw Failure("writing " + shown_ + " failed: " + SystemErrorText());
  }
}

void RawOutput::Finish() {
  if (sparse_ && !file_.SetLength(written_)) {
    throw Failure("cannot set the length of " + shown_ + ": " + SystemErrorText());
  }
  if (sync_ && !standard_ && !file_.Sync()) {
    throw Failure("writing " + shown_ + " failed: " + SystemErrorText());
  }
  if (!file_.Close()) throw Failure("writing " + shown_ + " failed: " + SystemErrorText());
}

}  // namespace lumo_cli
