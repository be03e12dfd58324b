#include "tools/lumo/raw_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/lumo/command.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

std::string SystemMessage() { return std::strerror(errno); }

constexpr size_t kHoleGranule = 64 << 10;

}  // namespace

bool IsAllZero(const uint8_t* data, size_t size) {
  // Compare word-sized pieces first; the tail byte by byte.
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (word != 0) return false;
  }
  for (; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

RawOutput::RawOutput(const std::string& argument, const DiskFiles& disk,
                     const std::string& diskShown)
    : shown_(argument) {
  if (argument == "-") {
    UseBinaryMode(stdout);
    file_ = stdout;
    shown_ = "standard output";
  } else {
    path_ = AbsolutePath(PathFromUtf8(argument));
    std::error_code error;
    const fs::file_status status = fs::status(path_, error);
    // Only a regular file can take holes; a device or pipe gets every byte.
    sparse_ = !fs::exists(status) || fs::is_regular_file(status);
    if (fs::is_directory(status)) throw Failure(argument + " is a folder, not a file to write");
    errno = 0;
    // Emptied only once it is known not to be the disk's own.
    file_ = OpenFileUnemptied(path_);
    if (file_ == nullptr) throw Failure("cannot write " + argument + ": " + SystemMessage());
  }
  if (disk.Holds(IdentityOf(file_))) {
    throw Failure(shown_ + " is one of the files of the disk " + diskShown +
                  "; nothing was written");
  }
  errno = 0;
  if (sparse_ && !EmptyFile(file_)) throw Failure("cannot empty " + argument + ": " + SystemMessage());
}

RawOutput::~RawOutput() {
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

void RawOutput::Write(const uint8_t* data, size_t size) {
  if (!sparse_) {
    WriteRun(data, size);
    return;
  }
  // Holes are made per granule, so a chunk with a little data in it still
  // leaves its zero parts unwritten.
  for (size_t at = 0; at < size; at += kHoleGranule) {
    const size_t n = std::min(kHoleGranule, size - at);
    if (IsAllZero(data + at, n)) {
      written_ += n;
    } else {
      WriteRun(data + at, n);
    }
  }
}

void RawOutput::WriteRun(const uint8_t* data, size_t size) {
  if (position_ != written_) {
    if (!SeekFile(file_, written_)) throw Failure("cannot seek in " + shown_ + ": " + SystemMessage());
    position_ = written_;
  }
  size_t done = 0;
  while (done < size) {
    errno = 0;
    done += std::fwrite(data + done, 1, size - done, file_);
    if (done == size) break;
    // A stop request interrupts a write to a pipe; the rest still goes.
    if (errno != EINTR) throw Failure("writing " + shown_ + " failed: " + SystemMessage());
    std::clearerr(file_);
  }
  written_ += size;
  position_ = written_;
}

void RawOutput::Finish() {
  errno = 0;
  if (std::fflush(file_) != 0) throw Failure("writing " + shown_ + " failed: " + SystemMessage());
  if (file_ == stdout) return;
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) throw Failure("writing " + shown_ + " failed: " + SystemMessage());
  if (sparse_ && position_ != written_) {
    std::error_code error;
    fs::resize_file(path_, written_, error);
    if (error) throw Failure("cannot set the length of " + shown_ + ": " + error.message());
  }
}

}  // namespace lumo_cli
