#include "disk/lumo_file.h"

// The disk-information record belongs to the create issue; until it lands
// nothing is filled.
int32_t CLumoFile::GetDiskInfo(IODiskInfo*) { return 0; }
uint16_t CLumoFile::GetSnapshotFlags(const WCHAR*) { return 0; }
