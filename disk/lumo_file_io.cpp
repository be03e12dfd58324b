#include "disk/lumo_file.h"

// Transfers belong to the addressing issue; until it lands nothing moves.
uint32_t CLumoFile::Read(uint64_t, void*, uint32_t) { return 0; }
uint32_t CLumoFile::Write(uint64_t, const void*, uint32_t) { return 0; }
int32_t CLumoFile::FindStorage(uint64_t, uint32_t, uint64_t*, uint32_t*) { return -1; }
