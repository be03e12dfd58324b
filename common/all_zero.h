// Whether a buffer holds only zero bytes: where a write may be skipped, a
// block given back, or an output left a hole.
#ifndef ZARNLUMO_COMMON_ALL_ZERO_H_
#define ZARNLUMO_COMMON_ALL_ZERO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumo {

// True for an empty buffer. Comparing the buffer with itself shifted by one
// byte lets memcmp run at full width instead of a byte loop.
inline bool AllZero(const uint8_t* bytes, size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_ALL_ZERO_H_
