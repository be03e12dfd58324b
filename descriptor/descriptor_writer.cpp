#include <tinyxml2.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/guid.h"
#include "common/path.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "disk/lumo_file.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Bytes of the buffer that holds one formatted or converted value.
constexpr size_t kValueBytes = 524288;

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

XMLElement* AppendNumber(XMLDocument* document, XMLElement* parent, const char* name,
                         uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return AppendText(document, parent, name, text);
}

XMLElement* AppendElement(XMLDocument* document, XMLElement* parent, const char* name) {
  XMLElement* element = document->NewElement(name);
  if (element != nullptr) parent->InsertEndChild(element);
  return element;
}

// The inner file's name without its last extension, as UTF-8. False when
// the path has no separator or its last component no dot.
bool DiskNameOf(const WCHAR* path, char* out, size_t outBytes) {
  if (lumo::DirectoryLength(path) < 0) return false;
  lumo::WideToUtf8(out, outBytes, lumo::LastComponent(path));
  char* dot = std::strrchr(out, '.');
  if (dot == nullptr) return false;
  *dot = 0;
  return true;
}

}  // namespace

int32_t CLumoFile::WriteDescriptor() {
  using namespace lumo::xml;
  std::unique_ptr<char[]> value(new char[kValueBytes]());
  if (!DiskNameOf(m_path, value.get(), kValueBytes)) return 0;

  XMLDocument document;
  document.InsertFirstChild(document.NewDeclaration());
  XMLElement* root = document.NewElement(kRoot);
  if (root == nullptr) return 0;
  root->SetAttribute(kVersionAttribute, kVersionValue);
  document.InsertEndChild(root);

  XMLElement* parameters = document.NewElement(kDiskParameters);
  if (parameters == nullptr) return 0;
  const uint64_t sectorsPerTrack = m_preallocate != 0 ? 63 : 32;
  const uint32_t cylinders = static_cast<uint32_t>(m_totalSectors / 16 / sectorsPerTrack);
  char uid[lumo::kGuidTextLength + 1];
  lumo::FormatGuid(m_uid, uid);
  XMLElement* encryption = nullptr;
  XMLElement* miscellaneous = nullptr;
  const bool built =
      AppendNumber(&document, parameters, kDiskSize, m_totalSectors) &&
      AppendNumber(&document, parameters, kCylinders, cylinders) &&
      AppendNumber(&document, parameters, kPhysicalSectorSize, lumo::kDefaultSectorSize) &&
      AppendNumber(&document, parameters, kLogicSectorSize, lumo::kDefaultSectorSize) &&
      AppendNumber(&document, parameters, kHeads, m_heads) &&
      AppendNumber(&document, parameters, kSectors, sectorsPerTrack) &&
      AppendText(&document, parameters, kPadding, "0") &&
      (encryption = AppendElement(&document, parameters, kEncryption)) != nullptr &&
      AppendText(&document, encryption, kEngine, lumo::kNullGuid) &&
      AppendText(&document, encryption, kData, "") &&
      AppendText(&document, parameters, kUid, uid) &&
      AppendText(&document, parameters, kName, value.get()) &&
      (miscellaneous = AppendElement(&document, parameters, kMiscellaneous)) != nullptr &&
      AppendText(&document, miscellaneous, kSuspendState, "0");
  if (!built) return 0;
  root->InsertEndChild(parameters);

  XMLElement* storageData = document.NewElement(kStorageData);
  if (storageData == nullptr || !WriteStorageData(storageData, &document)) return 0;
  root->InsertEndChild(storageData);

  XMLElement* snapshots = document.NewElement(kSnapshots);
  if (snapshots == nullptr) return 0;
  XMLElement* shot = AppendElement(&document, snapshots, kShot);
  if (shot == nullptr || !AppendText(&document, shot, kGuid, lumo::kBaseSnapshotGuid) ||
      !AppendText(&document, shot, kParentGuid, lumo::kNullGuid)) {
    return 0;
  }
  root->InsertEndChild(snapshots);

  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
  if (!lumo::WideCopy(path.get(), lumo::kPathUnits, m_path) ||
      !lumo::ReplaceFileName(path.get(), lumo::kPathUnits, lumo::kDescriptorFileName)) {
    return 0;
  }

  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // The printer counts its terminating zero byte, which the file does not hold.
  const DWORD bytes = static_cast<DWORD>(printer.CStrSize() - 1);

  HANDLE file = CreateFileW(path.get(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  // A short write reported as done still leaves a cut document behind.
  const int32_t result =
      WriteFile(file, printer.CStr(), bytes, &written, nullptr) && written == bytes ? 1 : 0;
  CloseHandle(file);
  return result;
}

int32_t CLumoFile::WriteStorageData(XMLElement* storageData, XMLDocument* document) {
  using namespace lumo::xml;
  if (storageData == nullptr || document == nullptr) return 0;
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo image;
  for (int32_t i = 0; i < m_storageList.GetCount(); ++i) {
    m_storageList.GetAt(i, &storage);
    if (storage.images == nullptr) continue;
    // Only the first image: a storage that creation fills has exactly one.
    storage.images->GetAt(0, &image);
    image.guid[sizeof image.guid - 1] = 0;
    image.fileName[sizeof image.fileName - 1] = 0;
    const char* type = image.type == IMAGE_COMPRESSED ? kTypeCompressed
                       : image.type == IMAGE_PLAIN    ? kTypePlain
                                                      : "";
    char blockSize[16];
    std::snprintf(blockSize, sizeof blockSize, "%" PRId32, storage.blockSize);
    XMLElement* element = document->NewElement(kStorage);
    if (element == nullptr) return 0;
    XMLElement* imageElement = nullptr;
    const bool built = AppendNumber(document, element, kStart, storage.start) &&
                       AppendNumber(document, element, kEnd, storage.start + storage.extent) &&
                       AppendText(document, element, kBlocksize, blockSize) &&
                       (imageElement = AppendElement(document, element, kImage)) != nullptr &&
                       AppendText(document, imageElement, kGuid, image.guid) &&
                       AppendText(document, imageElement, kType, type) &&
                       AppendText(document, imageElement, kFile, image.fileName);
    storageData->InsertEndChild(element);
    if (!built) return 0;
  }
  return 1;
}
