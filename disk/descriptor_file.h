// The file DiskDescriptor.xml of a bundle: where it is, reading it whole
// into a value, and writing a new one.
#ifndef ZARNLUMO_DISK_DESCRIPTOR_FILE_H_
#define ZARNLUMO_DISK_DESCRIPTOR_FILE_H_

#include <string>

#include "descriptor/disk_descriptor.h"
#include "platform/platform.h"

namespace lumo {

// The path of DiskDescriptor.xml in the directory of `path`, into `out`
// (kPathUnits units). False when `path` has no directory or it does not fit.
bool DescriptorPathBeside(const WCHAR* path, WCHAR* out);

// The descriptor's Name for the inner file at `path`: its file name without
// the last extension, as UTF-8. False when the path has no separator or the
// name no dot.
bool DiskNameOf(const WCHAR* path, std::string* out);

// Reads the whole file through `file` and parses it into `value`. False when
// it is not a valid descriptor.
bool ReadDescriptorFile(HANDLE file, DiskDescriptor* value);

// Writes `text` as the file at `path`, created anew without sharing, and
// makes it durable. False when it could not be created or not all of it was
// written; or when it could not be made durable, with the system's code in
// the error cell.
bool WriteDescriptorFile(const WCHAR* path, const std::string& text);

}  // namespace lumo

#endif  // ZARNLUMO_DISK_DESCRIPTOR_FILE_H_
