/*
 * Turns a disk-information record into labelled lines of text. DescribeDiskInfo splits the name
 * field first, because the snapshot line depends on whether a GUID was found there, then words the
 * other lines from the flag bits and size fields. FlagWords spells out the same flags for the last
 * line. The record is only read, and nothing is kept between calls.
 */
#include "tools/lumo/disk_info_text.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "tools/lumo/sizes.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

// 32 hex digits, four hyphens and the two braces.
constexpr size_t kGuidLength = 38;

std::string FieldText(const LumoPathChar* field, size_t units) {
  std::u16string text;
  // Stops at the first zero unit or after `units`, so a field filled to its end without a
  // terminator is still read within bounds.
  for (size_t i = 0; i < units && field[i] != 0; ++i)
    text.push_back(static_cast<char16_t>(field[i]));
  return Utf16ToUtf8(text);
}

std::string Line(const char* label, const std::string& value) {
  char head[32];
  // Pads the label and its colon to 14 columns, so "path:" is followed by nine spaces.
  std::snprintf(head, sizeof head, "%-14s", (std::string(label) + ":").c_str());
  return head + value + "\n";
}

}  // namespace

DiskName SplitDiskName(const IODiskInfo& info) {
  // The record is packed: copy the field out rather than point into it.
  LumoPathChar units[256];
  std::memcpy(units, reinterpret_cast<const char*>(&info) + offsetof(IODiskInfo, name),
              sizeof units);
  const std::string text = FieldText(units, 256);
  const std::string separator = " - ";
  DiskName result{text, ""};
  // Searched from the end because the disk's own name may hold " - " too: "a - b - {GUID}" gives
  // the name "a - b". Only the length and the braces are tested, not the digits between them.
  const size_t at = text.rfind(separator);
  if (at != std::string::npos && text.size() - at - separator.size() == kGuidLength &&
      text[at + separator.size()] == '{' && text.back() == '}') {
    result.name = text.substr(0, at);
    result.snapshotGuid = text.substr(at + separator.size());
  }
  return result;
}

std::string DescribeDiskInfo(const IODiskInfo& info, const std::string& path) {
  const DiskName name = SplitDiskName(info);
  const uint16_t flags = info.flags;
  const uint64_t total = info.totalSectors;
  const uint32_t sectorSize = info.logicalSectorSize;

  std::string kind = "unknown";
  if ((flags & LUMO_DISK_FLAG_EXPANDING) != 0)
    kind = "expanding (blocks are stored as they are written)";
  // Tested second, so plain wins if both bits are set; with neither, the kind stays "unknown".
  if ((flags & LUMO_DISK_FLAG_PLAIN) != 0) kind = "plain (every sector stored)";

  std::string snapshot = "none named (opened from image file names)";
  // The child flag is looked at only when the name carried a GUID.
  if (!name.snapshotGuid.empty()) {
    snapshot = name.snapshotGuid + ((flags & LUMO_DISK_FLAG_CHILD_SNAPSHOT) != 0
                                        ? " (a later snapshot, with a parent)"
                                        : " (the base snapshot)");
  }

  std::string out;
  out += Line("path", path);
  out += Line("name", name.name);
  // 3991552 sectors of 512 bytes make 2043674624 bytes, shown as 1.90 GiB; the product is taken in
  // 64 bits.
  out += Line("size", std::to_string(total) + " sectors (" +
                          FormatBytes(total * static_cast<uint64_t>(sectorSize)) + ")");
  out += Line("sector size", std::to_string(sectorSize) + " bytes logical, " +
                                 std::to_string(info.physicalSectorSize) + " bytes physical");
  out += Line("geometry", std::to_string(info.cylinders) + " cylinders, " +
                              std::to_string(info.heads) + " heads, " +
                              std::to_string(info.sectorsPerTrack) + " sectors per track");
  out += Line("kind", kind);
  out += Line("snapshot", snapshot);
  out += Line("split", (flags & LUMO_DISK_FLAG_SPLIT) != 0 ? "yes (more than one storage)"
                                                           : "no (one storage)");
  out += Line("flags", FlagWords(flags));
  return out;
}

std::string FlagWords(uint16_t flags) {
  static const struct {
    uint16_t bit;
    const char* words;
  } kBits[] = {
      {LUMO_DISK_FLAG_ALWAYS, "1+2 always set"},
      {LUMO_DISK_FLAG_EXPANDING, "32 expanding"},
      {LUMO_DISK_FLAG_PLAIN, "64 plain"},
      {LUMO_DISK_FLAG_CHILD_SNAPSHOT, "128 later snapshot"},
      {LUMO_DISK_FLAG_SPLIT, "256 split"},
  };
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(flags));
  std::string words;
  uint16_t known = 0;
  for (const auto& bit : kBits) {
    // Collected before the test below, so `known` ends up holding the bits of the whole table, and
    // only bits outside it count as "other bits".
    known |= bit.bit;
    if ((flags & bit.bit) != bit.bit) continue;
    words += (words.empty() ? "" : ", ") + std::string(bit.words);
  }
  if ((flags & ~known) != 0) words += (words.empty() ? "" : ", ") + std::string("other bits");
  return std::string(text) + (words.empty() ? "" : " (" + words + ")");
}

}  // namespace lumo_cli
