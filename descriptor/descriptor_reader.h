// Element-level reading of "DiskDescriptor.xml". CLumoFile::OpenFromDescriptor
// and CLumoFile::ReadStorageData build on these.
#ifndef ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_
#define ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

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

// Copies into `out` (64 bytes) the GUID text of the first child of
// `snapshots`, whatever its name, whose ParentGUID text equals `parentGuid`
// without regard to case; a child without ParentGUID or GUID text is passed
// over. Neither text is trimmed. kTooLong when that GUID does not fit.
TextCopy FindChildShot(const tinyxml2::XMLElement* snapshots, const char* parentGuid, char* out);

#endif  // ZARNLUMO_DESCRIPTOR_DESCRIPTOR_READER_H_
