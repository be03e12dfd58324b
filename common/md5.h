// MD5 digests (RFC 1321) of byte buffers, for the checksums an image format
// extension carries. Not for anything that needs a secure hash.
#ifndef ZARNLUMO_COMMON_MD5_H_
#define ZARNLUMO_COMMON_MD5_H_

#include <cstddef>
#include <cstdint>

namespace lumo {

constexpr size_t kMd5Bytes = 16;

// The digest of `bytes` bytes at `data` into `digest`.
void Md5(const void* data, size_t bytes, uint8_t digest[kMd5Bytes]);

}  // namespace lumo

#endif  // ZARNLUMO_COMMON_MD5_H_
