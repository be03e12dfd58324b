// Reading "DiskDescriptor.xml": its text into a DiskDescriptor value, with
// the tolerance rules and field limits of the format and the walk of the
// snapshot chain. No file is opened here.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/dyn_array.h"
#include "common/records.h"
#include "descriptor/disk_descriptor.h"

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

// Fills `out` from the document in `bytes`. False when the text is not a
// valid descriptor: not XML, no root, no Disk_Parameters, StorageData or
// Snapshots, or a text longer than its field (a cut GUID could match
// another snapshot, a cut File name another file). A LogicSectorSize of 0
// or none reads as the default sector size; Name is cut at a character
// boundary to fit 259 bytes. The storages are parsed one at a time when the
// text is in the plain form (descriptor/child_spans.h), so that the memory
// taken is that of one storage's tree, not of the whole document's.
bool ParseDescriptor(const char* bytes, size_t size, DiskDescriptor* out);

// ParseDescriptor through one tree of the whole document: the same result,
// whatever the form of the text, at the cost of the whole tree.
bool ParseWholeDescriptor(const char* bytes, size_t size, DiskDescriptor* out);

// Rebuilds `list` from the StorageData element. False when the element is
// null or a text does not fit its field (the list is then left empty).
bool ReadStorageData(const tinyxml2::XMLElement* storageData,
                     CDynArray<tag_ParallelsDiskStorageData>* list);

// What a copy of a text out of the document found.
enum class TextCopy {
  kMissing,  // no such element (or no text where one is required)
  kCopied,
  kTooLong,  // the text does not fit the destination; nothing was copied
};

// The element's text (its first child when that is a text node) with spaces
// and tabs removed at both ends; empty when it has no text or is null.
std::string_view TrimmedText(const tinyxml2::XMLElement* element);

// The trimmed text of the first child element named `name`, read as an
// unsigned decimal number: leading white space, one optional sign (a '-'
// negates modulo 2^64), digits up to the first non-digit; a value beyond
// 2^64 - 1 gives 2^64 - 1. 0 without such a child or without digits.
uint64_t GetChildInt(const tinyxml2::XMLElement* element, const char* name);

// Copies the trimmed text of the first child element named `name`, with its
// terminator, into `out` (`outBytes` bytes). `out` is untouched unless the
// result is kCopied.
TextCopy GetChildText(const tinyxml2::XMLElement* element, const char* name, char* out,
                      size_t outBytes);

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_
