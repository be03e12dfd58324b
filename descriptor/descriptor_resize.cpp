/*
 * Rewrites the size, geometry and storage list of a descriptor by editing its XML tree, so that
 * elements unknown to the reader stay in the output. The text is parsed twice: ParseDescriptor
 * decides whether it is a valid descriptor, and a second tree takes the edits. Kept storages come
 * first, then the surplus is deleted and new ones are appended, and only then is the tree printed.
 * A false result leaves the output string untouched.
 */
#include "descriptor/descriptor_resize.h"

#include <tinyxml2.h>

#include "common/records.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_reader.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Nodes are created by the document and belong to it; the parent only links them. The printer
// escapes the text, so callers pass it raw.
XMLElement* AppendText(XMLDocument* document, XMLElement* parent, const char* name,
                       const std::string& text) {
  XMLElement* element = document->NewElement(name);
  element->InsertEndChild(document->NewText(text.c_str()));
  parent->InsertEndChild(element);
  return element;
}

// Sets the text of `parent`'s child `name`, adding the child where it is
// missing (a reader takes a missing value as 0).
void SetChildText(XMLDocument* document, XMLElement* parent, const char* name,
                  const std::string& text) {
  XMLElement* element = parent->FirstChildElement(name);
  if (element == nullptr) {
    AppendText(document, parent, name, text);
    return;
  }
  // SetText replaces a leading text node or inserts one in front of other children. Either way the
  // new value becomes the first child, which is where the reader looks.
  element->SetText(text.c_str());
}

// A type that is neither constant becomes an empty text, which ReadImage reads back as 0.
const char* TypeText(int32_t type) {
  return type == IMAGE_COMPRESSED ? lumo::xml::kTypeCompressed
         : type == IMAGE_PLAIN    ? lumo::xml::kTypePlain
                                  : "";
}

}  // namespace

bool ResizeDescriptor(const char* text, size_t size, const DescriptorSizeEdit& edit,
                      std::string* out) {
  using namespace lumo::xml;
  DiskDescriptor value;
  // Success here means that Disk_Parameters and StorageData exist, which is why they are used
  // below without a null check.
  if (!ParseDescriptor(text, size, &value)) return false;
  XMLDocument document;
  document.Parse(text, size);
  XMLElement* root = document.FirstChildElement();
  if (document.Error() || root == nullptr) return false;

  XMLElement* parameters = root->FirstChildElement(kDiskParameters);
  SetChildText(&document, parameters, kDiskSize, std::to_string(edit.diskSectors));
  SetChildText(&document, parameters, kCylinders, std::to_string(edit.cylinders));
  SetChildText(&document, parameters, kHeads, std::to_string(edit.heads));
  SetChildText(&document, parameters, kSectors, std::to_string(edit.sectorsPerTrack));

  XMLElement* storageData = root->FirstChildElement(kStorageData);
  size_t index = 0;
  XMLElement* storage = storageData->FirstChildElement();
  // Every child element counts as a storage whatever its name, as in ReadStorageData. With
  // keptStorages 0 the loop does not run, lastEnd is unused and all of them are deleted below.
  for (; storage != nullptr && index < edit.keptStorages; ++index) {
    if (index + 1 == edit.keptStorages) {
      SetChildText(&document, storage, kEnd, std::to_string(edit.lastEnd));
    }
    storage = storage->NextSiblingElement();
  }
  // Keeping 3 of 2 storages ends the loop with index 2 and fails here, before anything is written
  // out.
  if (index != edit.keptStorages) return false;
  while (storage != nullptr) {
    // The sibling is fetched first because DeleteChild destroys the node.
    XMLElement* next = storage->NextSiblingElement();
    storageData->DeleteChild(storage);
    storage = next;
  }
  for (const DescriptorStorageEdit& added : edit.added) {
    XMLElement* element = document.NewElement(kStorage);
    AppendText(&document, element, kStart, std::to_string(added.start));
    // End is a position, not a length, and is written as given.
    AppendText(&document, element, kEnd, std::to_string(added.end));
    AppendText(&document, element, kBlocksize, std::to_string(added.blockSize));
    for (const DescriptorImageEdit& image : added.images) {
      XMLElement* entry = document.NewElement(kImage);
      AppendText(&document, entry, kGuid, image.guid);
      AppendText(&document, entry, kType, TypeText(image.type));
      AppendText(&document, entry, kFile, image.file);
      element->InsertEndChild(entry);
    }
    storageData->InsertEndChild(element);
  }

  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminator, which must not end up in the string.
  out->assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
  return true;
}
