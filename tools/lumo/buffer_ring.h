// A few large buffers handed between two threads in order: one side fills
// them, the other drains them, so that the library's work and the file
// system's overlap.
#ifndef ZARNLUMO_TOOLS_LUMO_BUFFER_RING_H_
#define ZARNLUMO_TOOLS_LUMO_BUFFER_RING_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumo_cli {

// Buffers in an export's or an import's ring: enough for the reading and the
// writing side to each hold one while a third waits.
constexpr size_t kRingBuffers = 4;

class BufferRing {
 public:
  // A side that waits asks this now and then whether to give up.
  using GiveUp = bool (*)();

  BufferRing(size_t buffers, size_t bufferBytes);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  size_t BufferBytes() const { return bufferBytes_; }

  // The filling side: the next free buffer, null once stopped (or when
  // `giveUp` says so). Each buffer taken is handed on with Publish.
  uint8_t* TakeEmpty(GiveUp giveUp = nullptr);
  // `size` bytes of the buffer taken last are ready; `last`: nothing follows;
  // `zeros`: the buffer holds nothing, it stands for `size` zero bytes.
  void Publish(size_t size, bool last, bool zeros = false);

  struct Filled {
    uint8_t* data = nullptr;
    size_t size = 0;
    bool last = false;
    bool zeros = false;
  };
  // The draining side: the oldest published buffer; false once stopped with
  // none left (or when `giveUp` says so). Each buffer taken goes back with
  // Release.
  bool TakeFilled(Filled* filled, GiveUp giveUp = nullptr);
  void Release();

  // Both sides stop waiting; published buffers may still be taken.
  void Stop();

 private:
  // Waits for `ready` under `lock`; false when stopped first or given up.
  template <typename Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, GiveUp giveUp, Ready ready);

  const size_t bufferBytes_;
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  std::vector<Filled> published_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t head_ = 0;   // the next buffer to fill
  size_t tail_ = 0;   // the next buffer to drain
  size_t inUse_ = 0;  // published and not yet released
  size_t ready_ = 0;  // published and not yet taken
  bool stopped_ = false;
};

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_BUFFER_RING_H_
