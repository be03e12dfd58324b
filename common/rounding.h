// Rounding to multiples, for block, sector and unit boundaries.
#ifndef ZARNLUMO_COMMON_ROUNDING_H_
#define ZARNLUMO_COMMON_ROUNDING_H_

#include <cstdint>

namespace lumo {

// How many `unit`s hold `value`; `unit` is not 0. Does not overflow where
// value + unit would.
constexpr uint64_t DivRoundUp(uint64_t value, uint64_t unit) {
  return value / unit + (value % unit != 0 ? 1 : 0);
}

// The first multiple of `unit` at or after `value`; `unit` is not 0. The
// caller keeps the result in range (below 2^64).
constexpr uint64_t RoundUp(uint64_t value, uint64_t unit) { return DivRoundUp(value, unit) * unit; }

constexpr uint64_t RoundDown(uint64_t value, uint64_t unit) { return value / unit * unit; }

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_ROUNDING_H_
