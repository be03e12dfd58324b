/*
 * Run drains the ring into the output on its own thread, while the caller pairs each Next with one
 * Submit or SubmitZeros and ends with Finish.
 */
#include "tools/lumo/background_writer.h"

#include <exception>

#include "tools/lumo/command.h"

namespace lumo_cli {

BackgroundWriter::BackgroundWriter(RawOutput& out, size_t bufferBytes, size_t buffers)
    : out_(out), ring_(buffers, bufferBytes), thread_(&BackgroundWriter::Run, this) {}

BackgroundWriter::~BackgroundWriter() { Close(); }

void BackgroundWriter::Run() {
  BufferRing::Filled filled;
  while (ring_.TakeFilled(&filled)) {
    try {
      if (filled.zeros) {
        out_.WriteZeros(filled.size);
      } else {
        out_.Write(filled.data, filled.size);
      }
    } catch (const std::exception& error) {
      {
        std::lock_guard<std::mutex> lock(failureMutex_);
        failure_ = error.what();
      }
      // The failure is stored before the ring stops, so a caller whose Next wakes with no buffer
      // finds the reason already there.
      ring_.Stop();
      return;
    }
    // Counted only after the write returned, so a piece that failed is left out.
    written_ += filled.size;
    ring_.Release();
    if (filled.last) return;
  }
}

uint8_t* BackgroundWriter::Next(BufferRing::GiveUp giveUp) {
  uint8_t* buffer = ring_.TakeEmpty(giveUp);
  // Null has two causes: with a stored failure this throws, and without one the caller gave up and
  // gets the null.
  if (buffer == nullptr) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failure_.empty()) throw Failure(failure_);
  }
  return buffer;
}

void BackgroundWriter::Submit(size_t bytes) { ring_.Publish(bytes, false); }

void BackgroundWriter::SubmitZeros(size_t bytes) { ring_.Publish(bytes, false, true); }

// May be called again, as Finish and then the destructor do: once joined, the thread is skipped
// and the same failure returned.
std::string BackgroundWriter::Close() {
  if (thread_.joinable()) {
    // An empty last buffer ends the thread once the rest is written; a
    // writer that failed has stopped the ring and ended already.
    if (ring_.TakeEmpty() != nullptr) ring_.Publish(0, true);
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

void BackgroundWriter::Finish() {
  const std::string failure = Close();
  if (!failure.empty()) throw Failure(failure);
}

}  // namespace lumo_cli
