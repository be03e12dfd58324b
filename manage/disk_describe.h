// Describing a disk and keeping it open: the report of disk_report.h made
// from the very object the caller goes on to use. Manage-internal.
#ifndef ZARNLUMO_MANAGE_DISK_DESCRIBE_H_
#define ZARNLUMO_MANAGE_DISK_DESCRIBE_H_

#include <memory>

#include "manage/disk_report.h"
#include "platform/platform.h"

class CLumoFile;

namespace lumo {

// As DescribeDisk(path, out); `*opened` receives the disk it opened, also
// when that failed (then it is not open). A disk that does not open leaves
// the open's own code in the error cell (ERROR_SHARING_VIOLATION for one in
// use elsewhere), not ERR_OPEN_FAILED. `forReading` opens every file for
// reading alone (CLumoFile::OpenForReading).
bool DescribeDisk(const WCHAR* path, DiskReport* out, std::unique_ptr<CLumoFile>* opened,
                  bool forReading);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DISK_DESCRIBE_H_
