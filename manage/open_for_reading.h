// Opening a disk that will only be read, so that other readers can share it.
#ifndef ZARNLUMO_MANAGE_OPEN_FOR_READING_H_
#define ZARNLUMO_MANAGE_OPEN_FOR_READING_H_

#include "platform/platform.h"

class CLumoFile;

namespace lumo {

// A new disk object for `path` with every file of the disk opened for
// reading alone; it refuses writes. The caller owns it. When it could not be
// opened it is closed (m_hFile invalid), with the code in the error cell:
// ERROR_SHARING_VIOLATION while a writer holds the disk. Throws
// std::bad_alloc.
CLumoFile* OpenDiskForReading(const WCHAR* path);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_OPEN_FOR_READING_H_
