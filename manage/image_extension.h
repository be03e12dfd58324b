// What tools learn of an image's format extension: its features and dirty
// bitmaps, whether a bitmap may be trusted, and the sectors it marks.
#ifndef ZARNLUMO_MANAGE_IMAGE_EXTENSION_H_
#define ZARNLUMO_MANAGE_IMAGE_EXTENSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/format_extension.h"
#include "image/image_file.h"
#include "manage/disk_report.h"

namespace lumo {

// The id as tools show it: 8-4-4-4-12 lowercase hex.
std::string BitmapIdText(const uint8_t id[kBitmapIdBytes]);

// Describes the extension of the open expanding image `image`. False when
// the extension could not be read.
bool DescribeExtension(CLumoFileBase& image, ExtensionReport* out);

// The runs the bitmap with id `id` (BitmapIdText) of `image` (its file
// `shown` in messages) marks, in the storage's sectors. False with
// `*problem` set when the image has no such bitmap, it may not be trusted,
// or its clusters cannot be read.
bool ImageDirtyRuns(CLumoFileBase& image, const std::string& shown, const std::string& id,
                    std::vector<DirtyRange>* out, std::string* problem);

// The runs the bitmap `id` marks over the whole disk at `path` (opened for
// reading): each storage's image must hold it.
bool DiskDirtyRuns(const WCHAR* path, const std::string& id, std::vector<DirtyRange>* out,
                   std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_IMAGE_EXTENSION_H_
