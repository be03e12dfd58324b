// Replacing a bundle's DiskDescriptor.xml so that a reader, or a crash at
// any moment, finds the old document or the new one whole, never a part.
#ifndef ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
#define ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_

#include <string>

#include "common/durable_file.h"
#include "platform/platform.h"

namespace lumo {

// The temporary file's name beside the descriptor.
constexpr const WCHAR* kDescriptorUpdateSuffix = kDurableTemporarySuffix;

// Writes `text` to a temporary file beside `descriptorPath`, flushes it and
// renames it over the descriptor, waiting for the folder to be flushed too
// (ReplaceFileDurably). Nobody may hold the descriptor open. False, with the
// system's code in the error cell, when the new document is not durably in
// place: the descriptor is then as it was and the temporary file is gone,
// unless only the folder's flush failed.
bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
