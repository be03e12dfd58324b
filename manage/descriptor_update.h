// Replacing a bundle's DiskDescriptor.xml so that a reader, or a crash at
// any moment, finds the old document or the new one whole, never a part.
#ifndef ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
#define ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

// The temporary file's name beside the descriptor.
constexpr WCHAR kDescriptorUpdateSuffix[] = LUMO_TEXT(".new");

// How far a replacement got.
enum class DescriptorReplacement {
  kNotReplaced,  // the old document is in place and the temporary file gone
  kNotDurable,   // the new document is in place, but the folder's flush
                 // failed: after a crash either document may be found
  kDurable,
};

// Writes `text` to a temporary file beside `descriptorPath`, flushes it and
// renames it over the descriptor, waiting for the folder to be flushed too.
// Nobody may hold the descriptor open without sharing deletion. Anything but
// kDurable comes with the system's code in the error cell.
DescriptorReplacement ReplaceDescriptorDurably(const WCHAR* descriptorPath,
                                               const std::string& text);

// ReplaceDescriptorDurably, true only when the new document is durable.
bool ReplaceDescriptor(const WCHAR* descriptorPath, const std::string& text);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_DESCRIPTOR_UPDATE_H_
