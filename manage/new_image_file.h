// A new, empty expanding image written into an existing bundle: its header
// as creation writes one, and the file, complete and flushed before
// anything names it.
#ifndef ZARNLUMO_MANAGE_NEW_IMAGE_FILE_H_
#define ZARNLUMO_MANAGE_NEW_IMAGE_FILE_H_

#include <cstdint>
#include <memory>

#include "common/file_io.h"
#include "image/image_format.h"
#include "platform/platform.h"

namespace lumo {

// The header of an empty image as creation writes a new one, for a storage
// of `sectors` with blocks of `blockSectors`. False when its table would not
// fit the format.
bool BuildChildHeader(uint64_t sectors, uint32_t blockSectors, uint32_t sectorSize, bool split,
                      uint8_t header[kHeaderSize]);

// Writes a new image file: header, an empty table and the space up to the
// data area, flushed. Never replaces a file of that name. The file stays
// open, unshared, in `*held`: until the descriptor names it, nobody else
// may open or remove it.
bool WriteChildImage(const WCHAR* path, const uint8_t header[kHeaderSize], uint32_t sectorSize,
                     std::unique_ptr<ScopedHandle>* held);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_NEW_IMAGE_FILE_H_
