// Byte sizes by their binary names.
#ifndef ZARNLUMO_COMMON_SIZES_H_
#define ZARNLUMO_COMMON_SIZES_H_

#include <cstdint>

namespace lumo {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kTiB = 1024 * kGiB;

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_SIZES_H_
