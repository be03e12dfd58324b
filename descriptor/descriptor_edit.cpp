/*
 * Edits the snapshots of a descriptor in its tinyxml2 tree. Both public functions go through Load,
 * which lets the reader judge the text before the tree is built, then change Shot and Image
 * elements and print the tree. `*out` is assigned only by that last step, so after a false return
 * it still holds what the caller had, and edits already made vanish with the local document.
 */
#include "descriptor/descriptor_edit.h"

#include <tinyxml2.h>

#include "common/ascii.h"
#include "common/records.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_reader.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// The Shot texts are compared as they stand, as the reader compares them.
const char* ExactText(const XMLElement* element) {
  // Null for a missing element, an empty one, or one whose first child is a comment or another
  // element.
  const tinyxml2::XMLNode* first = element != nullptr ? element->FirstChild() : nullptr;
  return first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
}

bool SameGuid(const char* text, const std::string& guid) {
  return text != nullptr && lumo::EqualNoCase(text, guid.c_str());
}

// Compared without regard to case, which a lookup by name with FirstChildElement would not do;
// hence the loops over all children below.
bool IsImage(const XMLElement* element) {
  return lumo::EqualNoCase(element->Name(), lumo::xml::kImage);
}

// The text node is added even when `text` is empty, so the element prints as a start and end tag
// and not self-closed.
XMLElement* AppendText(XMLDocument* document, XMLElement* parent, const char* name,
                       const char* text) {
  XMLElement* element = document->NewElement(name);
  element->InsertEndChild(document->NewText(text));
  parent->InsertEndChild(element);
  return element;
}

// Parses a text the reader accepts; the root of its document in `*root`.
bool Load(const char* text, size_t size, XMLDocument* document, XMLElement** root) {
  // Must come first: the callers use the root's StorageData and Snapshots without a null test and
  // rely on what the reader accepts.
  DiskDescriptor value;
  if (!ParseDescriptor(text, size, &value)) return false;
  document->Parse(text, size);
  *root = document->FirstChildElement();
  return !document->Error() && *root != nullptr;
}

void Print(const XMLDocument& document, std::string* out) {
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminating NUL, which must not end up in the string.
  out->assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

const char* TypeText(int32_t type) {
  return type == IMAGE_COMPRESSED ? lumo::xml::kTypeCompressed
         : type == IMAGE_PLAIN    ? lumo::xml::kTypePlain
                                  : "";
}

}  // namespace

bool AddSnapshotToDescriptor(const char* text, size_t size, const std::string& guid,
                             const std::string& parentGuid,
                             const std::vector<DescriptorImageEdit>& images, std::string* out) {
  using namespace lumo::xml;
  XMLDocument document;
  XMLElement* root = nullptr;
  if (!Load(text, size, &document, &root)) return false;
  XMLElement* storageData = root->FirstChildElement(kStorageData);
  size_t index = 0;
  for (XMLElement* storage = storageData->FirstChildElement(); storage != nullptr;
       storage = storage->NextSiblingElement(), ++index) {
    // Too few entries: with two storages and one entry this returns at index 1, after the first
    // storage was already changed in the local tree.
    if (index >= images.size()) return false;
    const DescriptorImageEdit& image = images[index];
    // The loop header still advances the index, so later entries stay matched to their storages.
    if (image.file.empty()) continue;
    XMLElement* lastImage = nullptr;
    for (XMLElement* child = storage->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      if (IsImage(child)) lastImage = child;
    }
    XMLElement* element = document.NewElement(kImage);
    AppendText(&document, element, kGuid, image.guid.c_str());
    AppendText(&document, element, kType, TypeText(image.type));
    AppendText(&document, element, kFile, image.file.c_str());
    // Elements of other kinds that follow the images stay behind the new one.
    if (lastImage != nullptr) {
      storage->InsertAfterChild(lastImage, element);
    } else {
      storage->InsertEndChild(element);
    }
  }
  // Catches the opposite case, entries left over: three for two storages end here with index 2.
  if (index != images.size()) return false;

  XMLElement* snapshots = root->FirstChildElement(kSnapshots);
  XMLElement* shot = document.NewElement(kShot);
  AppendText(&document, shot, kGuid, guid.c_str());
  AppendText(&document, shot, kParentGuid, parentGuid.c_str());
  snapshots->InsertEndChild(shot);
  Print(document, out);
  return true;
}

bool RemoveSnapshotFromDescriptor(const char* text, size_t size, const std::string& guid,
                                  std::string* out) {
  using namespace lumo::xml;
  XMLDocument document;
  XMLElement* root = nullptr;
  if (!Load(text, size, &document, &root)) return false;

  XMLElement* snapshots = root->FirstChildElement(kSnapshots);
  XMLElement* removed = nullptr;
  for (XMLElement* shot = snapshots->FirstChildElement(); shot != nullptr;
       shot = shot->NextSiblingElement()) {
    if (SameGuid(ExactText(shot->FirstChildElement(kGuid)), guid)) {
      removed = shot;
      break;
    }
  }
  if (removed == nullptr) return false;
  const char* parentText = ExactText(removed->FirstChildElement(kParentGuid));
  // A copy, since parentText points into the Shot deleted below. Without a parent text the string
  // is empty.
  const std::string parent = parentText != nullptr ? parentText : "";
  XMLElement* childLink = nullptr;
  for (XMLElement* shot = snapshots->FirstChildElement(); shot != nullptr;
       shot = shot->NextSiblingElement()) {
    XMLElement* link = shot->FirstChildElement(kParentGuid);
    if (shot == removed || !SameGuid(ExactText(link), guid)) continue;
    // The search goes on after the first child only to find a second one, and returns before
    // anything in the tree has changed.
    if (childLink != nullptr) return false;
    childLink = link;
  }
  // The newest snapshot has no child, so there is no link to rewrite. When the base goes, its
  // child takes over the null GUID and becomes the new base.
  if (childLink != nullptr) childLink->SetText(parent.c_str());
  snapshots->DeleteChild(removed);

  XMLElement* storageData = root->FirstChildElement(kStorageData);
  for (XMLElement* storage = storageData->FirstChildElement(); storage != nullptr;
       storage = storage->NextSiblingElement()) {
    XMLElement* child = storage->FirstChildElement();
    while (child != nullptr) {
      // Fetched before the deletion, which destroys `child` and its sibling link.
      XMLElement* next = child->NextSiblingElement();
      const std::string imageGuid(TrimmedText(child->FirstChildElement(kGuid)));
      // The name test keeps other elements that happen to carry the same GUID. Image GUIDs are
      // compared trimmed, unlike those of the Shots.
      if (IsImage(child) && lumo::EqualNoCase(imageGuid.c_str(), guid.c_str())) {
        storage->DeleteChild(child);
      }
      child = next;
    }
  }
  Print(document, out);
  return true;
}
