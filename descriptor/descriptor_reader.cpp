#include "disk/lumo_file.h"

// The descriptor reader belongs to the descriptor issue; until it lands the
// strategy opens nothing.
int32_t CLumoFile::OpenFromDescriptor() { return 0; }
