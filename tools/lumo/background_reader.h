// An import's input read by a thread of its own: it fills the buffers of a
// ring from the RawInput while the caller hands the ones before to the
// library.
#ifndef ZARNLUMO_TOOLS_LUMO_BACKGROUND_READER_H_
#define ZARNLUMO_TOOLS_LUMO_BACKGROUND_READER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/lumo/buffer_ring.h"
#include "tools/lumo/raw_input.h"

namespace lumo_cli {

class BackgroundReader {
 public:
  // Starts the thread that reads `in`, which outlives this object.
  BackgroundReader(RawInput& in, size_t bufferBytes, size_t buffers = kRingBuffers);
  // Stops the reading where it is and waits for the thread.
  ~BackgroundReader();
  BackgroundReader(const BackgroundReader&) = delete;
  BackgroundReader& operator=(const BackgroundReader&) = delete;

  size_t BufferBytes() const { return ring_.BufferBytes(); }

  struct Piece {
    uint8_t* data = nullptr;  // BufferBytes() long, writable
    size_t size = 0;          // the input's bytes in it
    bool last = false;        // the input ends with it (it may be empty)
  };
  // The next piece of the input, in order: full buffers, then a last one
  // that may be shorter. False when `giveUp` said so while waiting. Throws
  // the Failure that stopped the reading.
  bool Next(Piece* piece, BufferRing::GiveUp giveUp);
  // The buffer of the piece from Next goes back to the reader.
  void Done();

 private:
  void Run();

  RawInput& in_;
  BufferRing ring_;
  std::atomic<bool> stop_{false};
  std::mutex failureMutex_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_BACKGROUND_READER_H_
