#include "descriptor/descriptor_reader.h"

#include <tinyxml2.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.h"
#include "common/disk_geometry.h"
#include "common/guid.h"
#include "descriptor/child_spans.h"
#include "descriptor/descriptor_format.h"

using tinyxml2::XMLElement;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsWhiteSpace(char c) { return IsBlank(c) || (c >= '\n' && c <= '\r'); }

// The C library's unsigned base-10 rule, without its locale.
uint64_t ParseUnsigned(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? 0 - value : value;
}

// The value of the element's first child when that child is text. Unlike
// GetText, a leading comment is not passed over: such an element has none.
const char* ElementText(const XMLElement* element) {
  const tinyxml2::XMLNode* first = element != nullptr ? element->FirstChild() : nullptr;
  return first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
}

uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

// The Name text. It is only shown, so a text too long for its field is cut,
// never inside a character.
std::string ReadName(const XMLElement* parameters) {
  std::string_view text = TrimmedText(parameters->FirstChildElement(lumo::xml::kName));
  if (text.size() > lumo::kNameTextBytes - 1) {
    size_t bytes = lumo::kNameTextBytes - 1;
    // text[bytes] is the first byte left out; a continuation byte there
    // means the kept part ends inside a character.
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    text = text.substr(0, bytes);
  }
  return std::string(text);
}

// One Image record. False when a text does not fit its field: a cut GUID
// could match another snapshot, a cut File name another file.
bool ReadImage(const XMLElement* image, tag_ParallelsDiskImageInfo* info) {
  std::memset(info, 0, sizeof *info);
  char type[lumo::kTypeTextBytes] = {};
  if (GetChildText(image, lumo::xml::kGuid, info->guid, sizeof info->guid) == TextCopy::kTooLong ||
      GetChildText(image, lumo::xml::kType, type, sizeof type) == TextCopy::kTooLong ||
      GetChildText(image, lumo::xml::kFile, info->fileName, sizeof info->fileName) ==
          TextCopy::kTooLong) {
    return false;
  }
  info->type = lumo::EqualNoCase(type, lumo::xml::kTypeCompressed) ? IMAGE_COMPRESSED
               : lumo::EqualNoCase(type, lumo::xml::kTypePlain)    ? IMAGE_PLAIN
                                                                   : 0;
  return true;
}

// For each ParentGUID text, the GUID text of the first Shot in document order
// that links to it and has one, gathered in one pass so that a descriptor
// with many shots is walked in linear time.
// Also gathers every such link into `all`.
std::unordered_map<std::string, const char*> IndexShots(
    const XMLElement* snapshots, std::unordered_multimap<std::string, std::string>* all) {
  std::unordered_map<std::string, const char*> children;
  for (const XMLElement* shot = snapshots->FirstChildElement(); shot != nullptr;
       shot = shot->NextSiblingElement()) {
    const char* parentText = ElementText(shot->FirstChildElement(lumo::xml::kParentGuid));
    const char* guidText = ElementText(shot->FirstChildElement(lumo::xml::kGuid));
    if (parentText != nullptr && guidText != nullptr) {
      children.emplace(lumo::FoldedKey(parentText), guidText);
      all->emplace(lumo::FoldedKey(parentText), lumo::FoldedKey(guidText));
    }
  }
  return children;
}

// Follows the shots from the base snapshot to the newest one. Stops at a GUID
// already on the chain: a shot that names itself or a loop through the null
// GUID would otherwise never end. False when a shot's GUID does not fit.
bool WalkSnapshotChain(const std::unordered_map<std::string, const char*>& children,
                       CDynArray<tag_ParallelsDiskSnapshots>* chain) {
  chain->RemoveAll();
  std::unordered_set<std::string> onChain{lumo::FoldedKey(lumo::kNullGuid)};
  tag_ParallelsDiskSnapshots link;
  std::memset(&link, 0, sizeof link);
  std::memcpy(link.guid, lumo::kNullGuid, sizeof lumo::kNullGuid);
  for (;;) {
    std::memcpy(link.parentGuid, link.guid, sizeof link.guid);
    std::memset(link.guid, 0, sizeof link.guid);
    const auto child = children.find(lumo::FoldedKey(link.parentGuid));
    if (child == children.end()) return true;
    const size_t length = std::strlen(child->second);
    if (length >= sizeof link.guid) {
      chain->RemoveAll();
      return false;
    }
    std::memcpy(link.guid, child->second, length + 1);
    if (!onChain.insert(lumo::FoldedKey(link.guid)).second) return true;
    if (chain->Append(&link) < 0) return true;
  }
}

void ReadParameters(const XMLElement* parameters, DiskDescriptor* out) {
  out->totalSectors = GetChildInt(parameters, lumo::xml::kDiskSize);
  out->heads = Low32(GetChildInt(parameters, lumo::xml::kHeads));
  out->sectorsPerTrack = Low32(GetChildInt(parameters, lumo::xml::kSectors));
  out->cylinders = GetChildInt(parameters, lumo::xml::kCylinders);
  out->logicalSectorSize = Low32(GetChildInt(parameters, lumo::xml::kLogicSectorSize));
  // The image objects multiply and divide by it.
  if (out->logicalSectorSize == 0) out->logicalSectorSize = lumo::kDefaultSectorSize;
  out->physicalSectorSize = Low32(GetChildInt(parameters, lumo::xml::kPhysicalSectorSize));
  out->uid = std::string(TrimmedText(parameters->FirstChildElement(lumo::xml::kUid)));
  out->name = ReadName(parameters);
}

}  // namespace

std::string_view TrimmedText(const XMLElement* element) {
  const char* text = ElementText(element);
  if (text == nullptr) return {};
  std::string_view view(text);
  while (!view.empty() && IsBlank(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsBlank(view.back())) view.remove_suffix(1);
  return view;
}

uint64_t GetChildInt(const XMLElement* element, const char* name) {
  if (element == nullptr) return 0;
  const XMLElement* child = element->FirstChildElement(name);
  if (child == nullptr) return 0;
  return ParseUnsigned(TrimmedText(child));
}

TextCopy GetChildText(const XMLElement* element, const char* name, char* out, size_t outBytes) {
  if (element == nullptr) return TextCopy::kMissing;
  const XMLElement* child = element->FirstChildElement(name);
  if (child == nullptr) return TextCopy::kMissing;
  std::string_view text = TrimmedText(child);
  if (text.size() >= outBytes) return TextCopy::kTooLong;
  text.copy(out, text.size());
  out[text.size()] = 0;
  return TextCopy::kCopied;
}

namespace {

// Appends the record of one Storage element. False when a text does not fit
// its field.
bool ReadStorage(const XMLElement* element, CDynArray<tag_ParallelsDiskStorageData>* list) {
  tag_ParallelsDiskStorageData storage;
  std::memset(&storage, 0, sizeof storage);
  storage.start = GetChildInt(element, lumo::xml::kStart);
  storage.extent = GetChildInt(element, lumo::xml::kEnd);
  storage.blockSize = static_cast<int32_t>(Low32(GetChildInt(element, lumo::xml::kBlocksize)));
  auto images = std::make_unique<CDynArray<tag_ParallelsDiskImageInfo>>();
  for (const XMLElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (!lumo::EqualNoCase(child->Name(), lumo::xml::kImage)) continue;
    tag_ParallelsDiskImageInfo info;
    if (!ReadImage(child, &info) || images->Append(&info) < 0) return false;
  }
  // Kept for the life of the open disk, one list per storage.
  images->Shrink();
  storage.images = images.get();
  if (list->Append(&storage) < 0) return false;
  (void)images.release();  // the record owns it now
  return true;
}

// The fields of the root of `document`, with the storages read by
// `readStorages` (given the root's StorageData element, which may be null).
template <typename ReadStorages>
bool ReadDocument(const tinyxml2::XMLDocument& document, ReadStorages readStorages,
                  DiskDescriptor* out) {
  if (document.Error()) return false;
  const XMLElement* root = document.FirstChildElement();
  if (root == nullptr) return false;
  const XMLElement* parameters = root->FirstChildElement(lumo::xml::kDiskParameters);
  if (parameters == nullptr) return false;
  ReadParameters(parameters, out);
  if (!readStorages(root->FirstChildElement(lumo::xml::kStorageData))) return false;
  const XMLElement* snapshots = root->FirstChildElement(lumo::xml::kSnapshots);
  if (snapshots == nullptr) return false;
  return WalkSnapshotChain(IndexShots(snapshots, &out->shotChildren), &out->snapshots);
}

// The storages one child at a time, each parsed on its own: the tree of a
// descriptor with many storages would take many times its text.
bool ParsePiecewise(std::string_view text, const lumo::ChildSpans& spans, DiskDescriptor* out) {
  tinyxml2::XMLDocument document;
  {
    std::string rest(text.substr(0, spans.content.begin));
    rest.append(text.substr(spans.content.end));
    document.Parse(rest.data(), rest.size());
  }
  tinyxml2::XMLDocument piece;
  auto readStorages = [&](const XMLElement*) {
    FreeStorageRecords(&out->storages);
    for (const lumo::ByteSpan& span : spans.children) {
      piece.Parse(text.data() + span.begin, span.end - span.begin);
      const XMLElement* storage = piece.FirstChildElement();
      if (piece.Error() || storage == nullptr || !ReadStorage(storage, &out->storages)) {
        FreeStorageRecords(&out->storages);
        return false;
      }
    }
    return true;
  };
  return ReadDocument(document, readStorages, out);
}

}  // namespace

bool ReadStorageData(const XMLElement* storageData, CDynArray<tag_ParallelsDiskStorageData>* list) {
  FreeStorageRecords(list);
  if (storageData == nullptr) return false;
  for (const XMLElement* element = storageData->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    if (!ReadStorage(element, list)) {
      FreeStorageRecords(list);
      return false;
    }
  }
  return true;
}

bool ParseWholeDescriptor(const char* bytes, size_t size, DiskDescriptor* out) {
  tinyxml2::XMLDocument document;
  document.Parse(bytes, size);
  auto readStorages = [out](const XMLElement* storageData) {
    return ReadStorageData(storageData, &out->storages);
  };
  return ReadDocument(document, readStorages, out);
}

bool ParseDescriptor(const char* bytes, size_t size, DiskDescriptor* out) {
  const std::string_view text(bytes, size);
  lumo::ChildSpans spans;
  if (!lumo::FindChildSpans(text, lumo::xml::kStorageData, &spans)) {
    return ParseWholeDescriptor(bytes, size, out);
  }
  return ParsePiecewise(text, spans, out);
}
