// An export's output written by a thread of its own: the caller fills the
// buffers of a ring with the library's sectors while this thread writes the
// ones before to the RawOutput.
#ifndef ZARNLUMO_TOOLS_LUMO_BACKGROUND_WRITER_H_
#define ZARNLUMO_TOOLS_LUMO_BACKGROUND_WRITER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/lumo/buffer_ring.h"
#include "tools/lumo/raw_output.h"

namespace lumo_cli {

class BackgroundWriter {
 public:
  // Starts the thread that writes to `out`, which outlives this object.
  BackgroundWriter(RawOutput& out, size_t bufferBytes, size_t buffers = kRingBuffers);
  // Waits for what was handed over to be written.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  size_t BufferBytes() const { return ring_.BufferBytes(); }
  // A buffer to fill, null when `giveUp` said so while waiting for one.
  // Throws the Failure that stopped the writing.
  uint8_t* Next(BufferRing::GiveUp giveUp);
  // Hands the first `bytes` of the buffer from Next to the writer.
  void Submit(size_t bytes);
  // Hands `bytes` zero bytes that no buffer holds to the writer, in place of
  // the buffer from Next: a hole, with nothing to scan.
  void SubmitZeros(size_t bytes);
  // Waits until all that was handed over is written and the thread has
  // ended; throws the Failure that stopped the writing.
  void Finish();
  // Bytes written so far (holes included), in the order handed over.
  uint64_t BytesWritten() const { return written_.load(); }

 private:
  void Run();
  // Ends the thread after what was handed over; the writing's failure, or "".
  std::string Close();

  RawOutput& out_;
  BufferRing ring_;
  std::atomic<uint64_t> written_{0};
  std::mutex failureMutex_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_BACKGROUND_WRITER_H_
