/*
 * Builds the XML text of a disk descriptor as a tinyxml2 tree and prints it into a string.
 * PrintDescriptor makes the declaration and the root, then has the parameters, the storages and
 * the snapshots appended in that order, which is also their order in the text. The append helpers
 * create a node in the document, link it under its parent and give null when a node could not be
 * made, which the callers pass up as false. The XMLDocument owns the nodes, so no failure path
 * frees anything by hand.
 */
#include "descriptor/descriptor_writer.h"

#include <tinyxml2.h>

#include <cinttypes>
#include <cstdio>

#include "common/guid.h"
#include "descriptor/descriptor_format.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Appends <name>text</name> as the last child of `parent`. The text node is
// added even when empty, so that the printer writes an opening and a closing
// tag rather than an empty-element tag.
XMLElement* AppendText(XMLDocument* document, XMLElement* parent, const char* name,
                       const char* text) {
  XMLElement* element = document->NewElement(name);
  tinyxml2::XMLText* node = document->NewText(text);
  if (element == nullptr || node == nullptr) return nullptr;
  element->InsertEndChild(node);
  parent->InsertEndChild(element);
  return element;
}

// The narrower unsigned fields of the descriptor widen to 64 bits on the way in, so one unsigned
// decimal format serves them all.
XMLElement* AppendNumber(XMLDocument* document, XMLElement* parent, const char* name,
                         uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits and needs 21 bytes with its zero.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return AppendText(document, parent, name, text);
}

XMLElement* AppendElement(XMLDocument* document, XMLElement* parent, const char* name) {
  XMLElement* element = document->NewElement(name);
  if (element != nullptr) parent->InsertEndChild(element);
  return element;
}

// A type that is neither of the two gives an empty text, not a failure, so the Type element is
// still written.
const char* TypeText(int32_t type) {
  return type == IMAGE_COMPRESSED ? lumo::xml::kTypeCompressed
         : type == IMAGE_PLAIN    ? lumo::xml::kTypePlain
                                  : "";
}

bool AppendParameters(XMLDocument* document, XMLElement* root, const DiskDescriptor& value) {
  using namespace lumo::xml;
  XMLElement* parameters = AppendElement(document, root, kDiskParameters);
  XMLElement* encryption = nullptr;
  XMLElement* miscellaneous = nullptr;
  // The chain appends the children in document order and stops at the first node that fails.
  // Encryption and Miscellaneous are assigned inside it because each has to exist before its own
  // children can be appended to it.
  return parameters != nullptr &&
         AppendNumber(document, parameters, kDiskSize, value.totalSectors) &&
         AppendNumber(document, parameters, kCylinders, value.cylinders) &&
         AppendNumber(document, parameters, kPhysicalSectorSize, value.physicalSectorSize) &&
         AppendNumber(document, parameters, kLogicSectorSize, value.logicalSectorSize) &&
         AppendNumber(document, parameters, kHeads, value.heads) &&
         AppendNumber(document, parameters, kSectors, value.sectorsPerTrack) &&
         AppendText(document, parameters, kPadding, "0") &&
         (encryption = AppendElement(document, parameters, kEncryption)) != nullptr &&
         AppendText(document, encryption, kEngine, lumo::kNullGuid) &&
         AppendText(document, encryption, kData, "") &&
         AppendText(document, parameters, kUid, value.uid.c_str()) &&
         AppendText(document, parameters, kName, value.name.c_str()) &&
         (miscellaneous = AppendElement(document, parameters, kMiscellaneous)) != nullptr &&
         AppendText(document, miscellaneous, kSuspendState, "0");
}

// The Snapshots element is made before the list is looked at, so a disk without shots still gets
// an empty one.
bool AppendSnapshots(XMLDocument* document, XMLElement* root,
                     const CDynArray<tag_ParallelsDiskSnapshots>& shots) {
  using namespace lumo::xml;
  XMLElement* snapshots = AppendElement(document, root, kSnapshots);
  if (snapshots == nullptr) return false;
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < shots.GetCount(); ++i) {
    shots.GetAt(i, &link);
    // The texts are fixed arrays. Ending the local record by force keeps NewText from reading past
    // an array that is filled to its last byte.
    link.guid[sizeof link.guid - 1] = 0;
    link.parentGuid[sizeof link.parentGuid - 1] = 0;
    XMLElement* shot = AppendElement(document, snapshots, kShot);
    if (shot == nullptr || !AppendText(document, shot, kGuid, link.guid) ||
        !AppendText(document, shot, kParentGuid, link.parentGuid)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteStorageData(XMLElement* storageData, XMLDocument* document,
                      const CDynArray<tag_ParallelsDiskStorageData>& list) {
  using namespace lumo::xml;
  if (storageData == nullptr || document == nullptr) return false;
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo image;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    list.GetAt(i, &storage);
    // A record without an image list is passed over and does not count as a failure.
    if (storage.images == nullptr) continue;
    char blockSize[16];
    // The block size is signed, unlike the sector numbers, so it does not go through AppendNumber.
    // The longest text, -2147483648, takes 12 bytes with its zero.
    std::snprintf(blockSize, sizeof blockSize, "%" PRId32, storage.blockSize);
    XMLElement* element = document->NewElement(kStorage);
    if (element == nullptr) return false;
    // Here the extent is a length, so a storage that starts at 4096 with an extent of 4096 is
    // written with an End of 8192.
    bool built = AppendNumber(document, element, kStart, storage.start) &&
                 AppendNumber(document, element, kEnd, storage.start + storage.extent) &&
                 AppendText(document, element, kBlocksize, blockSize);
    for (int32_t k = 0; built && k < storage.images->GetCount(); ++k) {
      storage.images->GetAt(k, &image);
      image.guid[sizeof image.guid - 1] = 0;
      image.fileName[sizeof image.fileName - 1] = 0;
      XMLElement* imageElement = AppendElement(document, element, kImage);
      built = imageElement != nullptr && AppendText(document, imageElement, kGuid, image.guid) &&
              AppendText(document, imageElement, kType, TypeText(image.type)) &&
              AppendText(document, imageElement, kFile, image.fileName);
    }
    // The element is linked before a failure is reported, so a false return can leave a partly
    // filled Storage in the tree. PrintDescriptor then drops the whole document.
    storageData->InsertEndChild(element);
    if (!built) return false;
  }
  return true;
}

// The text is assigned after the last step that can fail, so a false return leaves the caller's
// string as it was.
bool PrintDescriptor(const DiskDescriptor& value, std::string* text) {
  using namespace lumo::xml;
  XMLDocument document;
  // The declaration has to be the first node, since XML allows nothing before it.
  document.InsertFirstChild(document.NewDeclaration());
  XMLElement* root = document.NewElement(kRoot);
  if (root == nullptr) return false;
  root->SetAttribute(kVersionAttribute, kVersionValue);
  document.InsertEndChild(root);
  if (!AppendParameters(&document, root, value)) return false;
  XMLElement* storageData = AppendElement(&document, root, kStorageData);
  if (storageData == nullptr || !WriteStorageData(storageData, &document, value.storages) ||
      !AppendSnapshots(&document, root, value.snapshots)) {
    return false;
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // The printer counts its terminating zero byte, which the text does not hold.
  text->assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
  return true;
}
