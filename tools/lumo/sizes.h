// Sizes and sector numbers as a person types and reads them.
#ifndef ZARNLUMO_TOOLS_LUMO_SIZES_H_
#define ZARNLUMO_TOOLS_LUMO_SIZES_H_

#include <cstdint>
#include <string>

namespace lumo_cli {

constexpr uint32_t kCreateSectorSize = 512;

// A plain number is bytes (as qemu-img takes sizes), also with B; K, M, G or
// T (also KiB, MiB, ... and either case) are powers of 1024 of bytes; bytes
// are rounded up to whole sectors of `sectorSize`. A number with s is a
// count of sectors. Throws UsageError naming `what` for text that is not a
// size, for KB, MB, GB or TB (ambiguous), or a size that does not fit 64 bits.
uint64_t ParseSizeInSectors(const std::string& text, const std::string& what,
                            uint32_t sectorSize = kCreateSectorSize);

// A decimal unsigned 64-bit number; throws UsageError naming `what` otherwise.
uint64_t ParseUnsigned(const std::string& text, const std::string& what);

// A sector number or count: a plain number (or one with s) of sectors, or a
// size in bytes with the suffixes of ParseSizeInSectors that must then be a
// whole number of `sectorSize`-byte sectors. Throws UsageError naming `what`
// otherwise.
uint64_t ParseSectorAmount(const std::string& text, const std::string& what, uint32_t sectorSize);

// "1 leak", "0 leaks", "2 leaks": `noun` with an s unless there is one.
std::string Counted(uint64_t count, const std::string& noun);

// "1 sector", "2048 sectors".
std::string SectorCount(uint64_t count);

// "512 bytes", "1.00 KiB", "2.00 GiB": three significant figures above 1 KiB.
std::string FormatBytes(uint64_t bytes);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_SIZES_H_
