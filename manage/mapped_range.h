// One range of a disk's sectors in its allocation map: which image file,
// through the snapshot chain, holds it, and where.
#ifndef ZARNLUMO_MANAGE_MAPPED_RANGE_H_
#define ZARNLUMO_MANAGE_MAPPED_RANGE_H_

#include <cstdint>
#include <string>

namespace lumo {

struct MappedRange {
  uint64_t start;
  uint64_t count;
  bool allocated;
  std::string image;  // UTF-8 path of the image file holding it, empty when unallocated
  uint64_t offset;    // byte offset in that file
};

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_MAPPED_RANGE_H_
