/*
 * Passes buffers round a circle under one mutex and one condition variable. The filling side calls
 * TakeEmpty then Publish, the draining side TakeFilled then Release. With two buffers published
 * and one taken, ready_ is 1 but inUse_ stays 2, so the filler waits until Release and cannot
 * overwrite data still being drained.
 */
#include "tools/lumo/buffer_ring.h"

#include <chrono>

namespace lumo_cli {

BufferRing::BufferRing(size_t buffers, size_t bufferBytes)
    : bufferBytes_(bufferBytes), published_(buffers) {
  for (size_t i = 0; i < buffers; ++i) buffers_.emplace_back(new uint8_t[bufferBytes]);
}

template <typename Ready>
bool BufferRing::WaitFor(std::unique_lock<std::mutex>& lock, GiveUp giveUp, Ready ready) {
  // A side that may give up looks up now and then; Ctrl-C cannot wake it.
  while (!stopped_ && !ready()) {
    if (giveUp == nullptr) {
      changed_.wait(lock);
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      // Checks `ready` once more, so a buffer that arrived during the wait wins over giving up.
      if (!ready() && giveUp()) return false;
    }
  }
  // Still true after a stop if something is ready, which lets TakeFilled empty the ring; TakeEmpty
  // tests stopped_ itself.
  return ready();
}

uint8_t* BufferRing::TakeEmpty(GiveUp giveUp) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitFor(lock, giveUp, [this] { return inUse_ < buffers_.size(); }) || stopped_) {
    return nullptr;
  }
  return buffers_[head_].get();
}

void BufferRing::Publish(size_t size, bool last, bool zeros) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_[head_] = {buffers_[head_].get(), size, last, zeros};
  head_ = (head_ + 1) % buffers_.size();
  ++inUse_;
  ++ready_;
  changed_.notify_all();
}

bool BufferRing::TakeFilled(Filled* filled, GiveUp giveUp) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitFor(lock, giveUp, [this] { return ready_ != 0; })) return false;
  *filled = published_[tail_];
  tail_ = (tail_ + 1) % buffers_.size();
  --ready_;
  return true;
}

void BufferRing::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  --inUse_;
  changed_.notify_all();
}

void BufferRing::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace lumo_cli
