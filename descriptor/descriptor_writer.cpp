#include "disk/lumo_file.h"

// The descriptor writer belongs to the descriptor issue.
int32_t CLumoFile::WriteDescriptor() { return 0; }
int32_t CLumoFile::WriteStorageData(tinyxml2::XMLElement*, tinyxml2::XMLDocument*) { return 0; }
