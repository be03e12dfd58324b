#include "disk/lumo_file.h"

// Creation belongs to the create issue; until it lands it fails.
int32_t CLumoFile::CreateDisk(ProgressCallback) { return 0; }
