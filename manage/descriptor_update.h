// Replacing a bundle's DiskDescriptor.xml so that a reader, or a crash at
// any moment, finds the old document or the new one whole, never a part.
#ifndef ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
#define ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// The temporary file's name beside the descriptor.
constexpr WCHAR kDescriptorUpdateSuffix[] = LUMO_TEXT(".new");

// Writes `text` to a temporary file beside `descriptorPath`, flushes it and
// renames it over the descriptor, waiting for the folder to be flushed too.
// Nobody may hold the descriptor open without sharing deletion. False, with
// the system's code in the error cell, when a step fails; the descriptor is
// then as it was and the temporary file is gone.
bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
