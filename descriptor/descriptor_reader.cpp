#include "descriptor/descriptor_reader.h"

#include <tinyxml2.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/guid.h"
#include "common/path.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "disk/lumo_file.h"
#include "image/lumo_file_base.h"
#include "interface/error_cell.h"

using tinyxml2::XMLElement;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsWhiteSpace(char c) { return IsBlank(c) || (c >= '\n' && c <= '\r'); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != 0 && LowerAscii(*a) == LowerAscii(*b); ++a, ++b) {
  }
  return LowerAscii(*a) == LowerAscii(*b);
}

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

bool IsHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The Name text with ".hdd" behind it. The name is only shown, so a text too
// long for the name buffer or for m_diskName is cut, never inside a
// character.
void ReadDiskName(const XMLElement* parameters, WCHAR* diskName, size_t diskNameUnits) {
  char name[lumo::kNameTextBytes] = {};
  const XMLElement* element = parameters->FirstChildElement(lumo::xml::kName);
  if (element != nullptr) {
    std::string_view text = TrimmedText(element);
    size_t bytes = text.size();
    if (bytes > sizeof name - 1) {
      bytes = sizeof name - 1;
      // text[bytes] is the first byte left out; a continuation byte there
      // means the kept part ends inside a character.
      while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    }
    text.copy(name, bytes);
  }
  WCHAR wide[lumo::kNameTextBytes] = {};
  lumo::Utf8ToWide(wide, lumo::kNameTextBytes, name);
  const size_t suffixUnits = lumo::WideLength(lumo::kDiskNameSuffix);
  size_t units = lumo::WideLength(wide);
  if (units + suffixUnits + 1 > diskNameUnits) {
    units = diskNameUnits - suffixUnits - 1;
    if (units > 0 && IsHighSurrogate(wide[units - 1])) --units;
    wide[units] = 0;
  }
  lumo::WideCopy(diskName, diskNameUnits, wide);
  lumo::WideAppend(diskName, diskNameUnits, lumo::kDiskNameSuffix);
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
  info->type = EqualNoCase(type, lumo::xml::kTypeCompressed) ? IMAGE_COMPRESSED
               : EqualNoCase(type, lumo::xml::kTypePlain)    ? IMAGE_PLAIN
                                                             : 0;
  return true;
}

std::string LowerKey(const char* text) {
  std::string key(text);
  for (char& c : key) c = LowerAscii(c);
  return key;
}

// For each ParentGUID text, the GUID text of the first Shot in document order
// that links to it and has one: what FindChildShot answers, gathered in one
// pass so that a descriptor with many shots is walked in linear time.
std::unordered_map<std::string, const char*> IndexShots(const XMLElement* snapshots) {
  std::unordered_map<std::string, const char*> children;
  for (const XMLElement* shot = snapshots->FirstChildElement(); shot != nullptr;
       shot = shot->NextSiblingElement()) {
    const char* parentText = ElementText(shot->FirstChildElement(lumo::xml::kParentGuid));
    const char* guidText = ElementText(shot->FirstChildElement(lumo::xml::kGuid));
    if (parentText != nullptr && guidText != nullptr) children.emplace(LowerKey(parentText), guidText);
  }
  return children;
}

// Follows the shots from the base snapshot to the newest one. Stops at a GUID
// already on the chain: a shot that names itself or a loop through the null
// GUID would otherwise never end. False when a shot's GUID does not fit.
bool WalkSnapshotChain(const XMLElement* snapshots, CDynArray<tag_ParallelsDiskSnapshots>* chain) {
  chain->RemoveAll();
  const std::unordered_map<std::string, const char*> children = IndexShots(snapshots);
  std::unordered_set<std::string> onChain{LowerKey(lumo::kNullGuid)};
  tag_ParallelsDiskSnapshots link;
  std::memset(&link, 0, sizeof link);
  std::memcpy(link.guid, lumo::kNullGuid, sizeof lumo::kNullGuid);
  for (;;) {
    std::memcpy(link.parentGuid, link.guid, sizeof link.guid);
    std::memset(link.guid, 0, sizeof link.guid);
    const auto child = children.find(LowerKey(link.parentGuid));
    if (child == children.end()) return true;
    const size_t length = std::strlen(child->second);
    if (length >= sizeof link.guid) {
      chain->RemoveAll();
      return false;
    }
    std::memcpy(link.guid, child->second, length + 1);
    if (!onChain.insert(LowerKey(link.guid)).second) return true;
    if (chain->Append(&link) < 0) return true;
  }
}

// The snapshot to open: the one an image-file path names, else the newest.
void ChooseSnapshot(CLumoFile& disk) {
  constexpr ptrdiff_t kGuidUnits = static_cast<ptrdiff_t>(lumo::kGuidTextLength);
  std::memset(disk.m_snapshotGuid, 0, sizeof disk.m_snapshotGuid);
  const WCHAR* path = disk.m_path;
  const ptrdiff_t dot = lumo::WideFindLast(path, u'.');
  if (dot >= kGuidUnits && lumo::WideEqualNoCase(path + dot, lumo::kImageFileSuffix) &&
      path[dot - kGuidUnits] == u'{' && path[dot - 1] == u'}') {
    std::memcpy(disk.m_snapshotGuid, path + dot - kGuidUnits, kGuidUnits * sizeof(WCHAR));
    return;
  }
  tag_ParallelsDiskSnapshots newest;
  if (disk.m_snapshotList.GetAt(disk.m_snapshotList.GetCount() - 1, &newest) >= 0) {
    lumo::Utf8ToWide(disk.m_snapshotGuid, sizeof disk.m_snapshotGuid / sizeof(WCHAR), newest.guid);
  }
}

// Only a plain file name keeps an image inside the bundle directory: "..",
// separators and drive letters could make the disk read and write any file.
bool NamesFileInBundle(const tag_ParallelsDiskImageInfo& info) {
  WCHAR name[sizeof info.fileName] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName, info.fileName);
  return lumo::IsPlainFileName(name);
}

// The image object of one storage for the chosen snapshot, set up (not
// opened); null when the storage holds no usable image of that snapshot.
std::unique_ptr<CLumoFileBase> SetUpImage(const CLumoFile& disk,
                                          const tag_ParallelsDiskStorageData& storage,
                                          WCHAR* path) {
  tag_ParallelsDiskImageInfo info;
  int32_t match = 0;
  for (; match < storage.images->GetCount(); ++match) {
    storage.images->GetAt(match, &info);
    WCHAR guid[sizeof info.guid] = {};
    lumo::Utf8ToWide(guid, sizeof info.guid, info.guid);
    if (lumo::WideEqualNoCase(guid, disk.m_snapshotGuid)) break;
  }
  if (match == storage.images->GetCount() || !NamesFileInBundle(info)) return nullptr;

  WCHAR name[sizeof info.fileName] = {};
  lumo::Utf8ToWide(name, sizeof info.fileName, info.fileName);
  if (!lumo::ReplaceFileName(path, lumo::kPathUnits, name)) return nullptr;
  char parent[lumo::kGuidFieldBytes] = {};
  FindParentGuid(&disk.m_snapshotList, info.guid, parent);

  auto image = std::make_unique<CLumoFileBase>();
  image->Setup(path, storage.start, storage.extent, static_cast<uint32_t>(storage.blockSize),
               disk.m_logicalSectorSize, parent, 1, INVALID_HANDLE_VALUE);
  // A record that names a file outside the bundle is withheld, so that a
  // parent it describes is missing rather than opened.
  for (int32_t i = 0; i < storage.images->GetCount(); ++i) {
    storage.images->GetAt(i, &info);
    if (NamesFileInBundle(info)) image->AddImageInfo(&info);
  }
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < disk.m_snapshotList.GetCount(); ++i) {
    disk.m_snapshotList.GetAt(i, &link);
    image->AddSnapshot(&link);
  }
  return image;
}

// Everything after the descriptor's bytes are in memory. False when the
// document is not a valid descriptor.
bool ReadDocument(CLumoFile& disk, const tinyxml2::XMLDocument& document, WCHAR* path) {
  if (document.Error()) return false;
  const XMLElement* root = document.FirstChildElement();
  if (root == nullptr) return false;
  const XMLElement* parameters = root->FirstChildElement(lumo::xml::kDiskParameters);
  if (parameters == nullptr) return false;
  disk.m_totalSectors = GetChildInt(parameters, lumo::xml::kDiskSize);
  disk.m_heads = Low32(GetChildInt(parameters, lumo::xml::kHeads));
  disk.m_sectorsPerTrack = Low32(GetChildInt(parameters, lumo::xml::kSectors));
  disk.m_cylinders = GetChildInt(parameters, lumo::xml::kCylinders);
  disk.m_logicalSectorSize = Low32(GetChildInt(parameters, lumo::xml::kLogicSectorSize));
  // The image objects multiply and divide by it.
  if (disk.m_logicalSectorSize == 0) disk.m_logicalSectorSize = lumo::kDefaultSectorSize;
  disk.m_physicalSectorSize = Low32(GetChildInt(parameters, lumo::xml::kPhysicalSectorSize));
  ReadDiskName(parameters, disk.m_diskName, sizeof disk.m_diskName / sizeof(WCHAR));

  if (!disk.ReadStorageData(root->FirstChildElement(lumo::xml::kStorageData))) return false;
  const XMLElement* snapshots = root->FirstChildElement(lumo::xml::kSnapshots);
  if (snapshots == nullptr) return false;
  if (!WalkSnapshotChain(snapshots, &disk.m_snapshotList)) return false;
  ChooseSnapshot(disk);

  disk.FreeImageList();
  tag_ParallelsDiskStorageData storage;
  for (int32_t i = 0; i < disk.m_storageList.GetCount(); ++i) {
    disk.m_storageList.GetAt(i, &storage);
    if (storage.images == nullptr || storage.images->GetCount() == 0) continue;
    std::unique_ptr<CLumoFileBase> image = SetUpImage(disk, storage, path);
    if (image == nullptr) continue;
    CLumoFileBase* owned = image.get();
    if (disk.m_imageList.Append(&owned) >= 0) image.release();
  }
  return true;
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

TextCopy FindChildShot(const XMLElement* snapshots, const char* parentGuid, char* out) {
  if (snapshots == nullptr || parentGuid == nullptr || out == nullptr) return TextCopy::kMissing;
  for (const XMLElement* shot = snapshots->FirstChildElement(); shot != nullptr;
       shot = shot->NextSiblingElement()) {
    const XMLElement* parent = shot->FirstChildElement(lumo::xml::kParentGuid);
    const char* parentText = ElementText(parent);
    if (parentText == nullptr || !lumo::GuidEqual(parentText, parentGuid)) continue;
    const XMLElement* guid = shot->FirstChildElement(lumo::xml::kGuid);
    const char* guidText = ElementText(guid);
    if (guidText == nullptr) continue;
    const size_t length = std::strlen(guidText);
    if (length >= lumo::kGuidFieldBytes) return TextCopy::kTooLong;
    std::memcpy(out, guidText, length + 1);
    return TextCopy::kCopied;
  }
  return TextCopy::kMissing;
}

int32_t CLumoFile::ReadStorageData(const XMLElement* storageData) {
  FreeStorageList();
  if (storageData == nullptr) return 0;
  for (const XMLElement* element = storageData->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    tag_ParallelsDiskStorageData storage;
    std::memset(&storage, 0, sizeof storage);
    storage.start = GetChildInt(element, lumo::xml::kStart);
    storage.extent = GetChildInt(element, lumo::xml::kEnd);
    storage.blockSize = static_cast<int32_t>(Low32(GetChildInt(element, lumo::xml::kBlocksize)));
    auto images = std::make_unique<CDynArray<tag_ParallelsDiskImageInfo>>();
    bool fits = true;
    for (const XMLElement* child = element->FirstChildElement(); child != nullptr && fits;
         child = child->NextSiblingElement()) {
      if (!EqualNoCase(child->Name(), lumo::xml::kImage)) continue;
      tag_ParallelsDiskImageInfo info;
      fits = ReadImage(child, &info) && images->Append(&info) >= 0;
    }
    storage.images = images.get();
    if (!fits || m_storageList.Append(&storage) < 0) {
      FreeStorageList();
      return 0;
    }
    images.release();
  }
  return 1;
}

int32_t CLumoFile::OpenFromDescriptor() {
  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
  if (!lumo::WideCopy(path.get(), lumo::kPathUnits, m_path) ||
      !lumo::ReplaceFileName(path.get(), lumo::kPathUnits, lumo::kDescriptorFileName)) {
    return 0;
  }
  if (GetFileAttributesW(path.get()) == INVALID_FILE_ATTRIBUTES) return 0;

  m_hFile = CreateFileW(path.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_hFile == INVALID_HANDLE_VALUE) {
    m_readOnly = 1;
    m_hFile = CreateFileW(path.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
      lumo::StoreError(ERR_OPEN_FAILED);
      return 0;
    }
  }

  bool valid = false;
  {
    const DWORD size = GetFileSize(m_hFile, nullptr);
    std::unique_ptr<char[]> bytes(new char[size]);
    DWORD read = 0;
    if (!ReadFile(m_hFile, bytes.get(), size, &read, nullptr)) read = 0;
    tinyxml2::XMLDocument document;
    document.Parse(bytes.get(), read);
    valid = ReadDocument(*this, document, path.get());
  }
  if (!valid) {
    lumo::StoreError(ERR_OPEN_FAILED);
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return 0;
  }
  return 1;
}
