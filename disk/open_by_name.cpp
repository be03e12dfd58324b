#include "disk/lumo_file.h"

// The name strategies belong to the addressing issue; until it lands they
// open nothing.
int32_t CLumoFile::OpenImageSeries() { return 0; }
int32_t CLumoFile::OpenSingleImage() { return 0; }
bool CLumoFile::FindNewestSeries(const WCHAR*, WCHAR*) { return false; }
