// Removing the image files a change of the descriptor left unnamed, once
// the new descriptor is durable: never before, so that no descriptor a
// restart may find names a missing file.
#ifndef ZARNLUMO_MANAGE_UNNAMED_FILES_H_
#define ZARNLUMO_MANAGE_UNNAMED_FILES_H_

#include <string>
#include <vector>

#include "manage/bundle_descriptor.h"
#include "platform/platform.h"

namespace lumo {

// Deletes those of `files` (names in the bundle of `bundle`) that the
// descriptor beside `path`, read anew, no longer names. False when one is
// left, with `*problem` saying "<done>, but its image files ..." and the
// system's code in the error cell.
bool RemoveUnnamedFiles(const BundleDescriptor& bundle, const WCHAR* path,
                        const std::vector<std::string>& files, const std::string& done,
                        std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_UNNAMED_FILES_H_
