// Writing "DiskDescriptor.xml": a DiskDescriptor value into the document's
// text. No file is opened here.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_WRITER_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_WRITER_H_

#include <string>

#include "common/dyn_array.h"
#include "common/records.h"
#include "descriptor/disk_descriptor.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// The whole document for `value`, in the printer's default indented form
// with a declaration and a final newline. False when a node could not be
// made.
bool PrintDescriptor(const DiskDescriptor& value, std::string* text);

// Appends one Storage element per record that has images, in list order,
// each with every image of its record. False for a null argument or a node
// that could not be made.
bool WriteStorageData(tinyxml2::XMLElement* storageData, tinyxml2::XMLDocument* document,
                      const CDynArray<tag_ParallelsDiskStorageData>& list);

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_WRITER_H_
