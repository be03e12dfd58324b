/*
 * Run fills and publishes buffers on its own thread until the input ends, fails or is stopped,
 * while the caller alternates Next and Done up to the last piece.
 */
#include "tools/lumo/background_reader.h"

#include <exception>

#include "tools/lumo/command.h"

namespace lumo_cli {

BackgroundReader::BackgroundReader(RawInput& in, size_t bufferBytes, size_t buffers)
    : in_(in), ring_(buffers, bufferBytes), thread_(&BackgroundReader::Run, this) {}

BackgroundReader::~BackgroundReader() {
  stop_ = true;
  ring_.Stop();
  thread_.join();
}

void BackgroundReader::Run() {
  for (;;) {
    uint8_t* buffer = ring_.TakeEmpty();
    if (buffer == nullptr) return;
    size_t got = 0;
    try {
      got = in_.Read(buffer, ring_.BufferBytes(), &stop_);
    } catch (const std::exception& error) {
      {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure_ = error.what();
      }
      ring_.Publish(0, true);
      return;
    }
    // A stopped read may come back short, which would otherwise pass for the end of the input.
    if (stop_) return;
    // An input of exactly one buffer gives a full piece, then an empty last one.
    const bool last = got < ring_.BufferBytes();
    ring_.Publish(got, last);
    if (last) return;
  }
}

bool BackgroundReader::Next(Piece* piece, BufferRing::GiveUp giveUp) {
  BufferRing::Filled filled;
  if (!ring_.TakeFilled(&filled, giveUp)) return false;
  // A failure travels as an empty last piece, so whatever was read before it is delivered first.
  if (filled.last) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failure_.empty()) throw Failure(failure_);
  }
  *piece = {filled.data, filled.size, filled.last};
  return true;
}

void BackgroundReader::Done() { ring_.Release(); }

}  // namespace lumo_cli
