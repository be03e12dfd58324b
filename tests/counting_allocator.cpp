#include "tests/counting_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_failAt{0};  // 0: no plan; else the allocation to fail
std::atomic<long> g_seen{0};
std::atomic<long long> g_heldBytes{0};
std::atomic<long long> g_peakBytes{0};

}  // namespace

void* operator new(size_t size) {
  if (g_failAt.load() != 0 && ++g_seen == g_failAt.load()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long held = g_heldBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peakBytes.load();
  while (held > peak && !g_peakBytes.compare_exchange_weak(peak, held)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heldBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

// The nothrow forms too, so that every allocation and its release pass here
// (the platform layer allocates its handles without throwing).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace lumo_test {

long long HeldBytes() { return g_heldBytes.load(); }
long long PeakBytes() { return g_peakBytes.load(); }
void ResetPeak() { g_peakBytes = g_heldBytes.load(); }

void FailAllocation(long nth) {
  g_seen = 0;
  g_failAt = nth;
}

long AllocationsSeen() { return g_seen.load(); }

}  // namespace lumo_test
