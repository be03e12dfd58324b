// Giving a disk's sectors back (discard) and making them read as zeros
// (zero), cut at storage boundaries; each image keeps its own table safe.
#ifndef ZARNLUMO_MANAGE_DISK_DISCARD_H_
#define ZARNLUMO_MANAGE_DISK_DISCARD_H_

#include <cstdint>

class CLumoFile;

namespace lumo {

// Frees every whole block of [sector, sector + count) that no older
// snapshot holds, in every storage the range touches (advisory: the rest
// stays as it is). False with the code in the error cell for a disk that
// refuses writes, a range past its end, or an image whose table could not
// be made durable.
bool DiscardSectors(CLumoFile& disk, uint64_t sector, uint64_t count);

// Makes [sector, sector + count) read as zeros; `mayTrim` lets blocks be
// freed rather than written. With `fast`, the request is refused with
// kNotSupportedCode, before anything changes, wherever data would have to
// be written.
bool ZeroSectors(CLumoFile& disk, uint64_t sector, uint64_t count, bool mayTrim, bool fast);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_DISCARD_H_
