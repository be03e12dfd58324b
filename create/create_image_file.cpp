#include "disk/lumo_file.h"

// Creation belongs to the create issue; until it lands it fails.
int32_t CLumoFile::CreateImageFile(uint32_t, uint64_t, ProgressCallback) { return 0; }
