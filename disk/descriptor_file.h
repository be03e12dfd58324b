// The file DiskDescriptor.xml of a bundle: where it is, its Name for an
// inner file, and reading it whole into a value.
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

}  // namespace lumo

#endif  // ZARNLUMO_DISK_DESCRIPTOR_FILE_H_
