/*
 * Names a new image after an existing one: the base is parsed out of the old file name, then
 * joined with a storage index and a GUID.
 */
#include "manage/series_names.h"

#include "common/piece_names.h"
#include "common/utf8.h"

namespace lumo {

std::string NameBase(const tag_ParallelsDiskImageInfo& image, const std::string& diskName) {
  WCHAR name[sizeof image.fileName] = {};
  Utf8ToWide(name, sizeof name / sizeof name[0], image.fileName);
  WCHAR base[sizeof image.fileName] = {};
  WCHAR guid[kGuidBufferUnits] = {};
  if (!ParsePieceName(name, base, sizeof base / sizeof base[0], guid)) return diskName + ".hdd";
  char text[sizeof image.fileName * 3] = {};
  WideToUtf8(text, sizeof text, base);
  return text;
}

// Base "disk1.hdd" and index 3 give "disk1.hdd.3.<GUID>.hds", with the GUID text inserted
// unchanged.
std::string PieceFileName(const std::string& base, int32_t index, const std::string& guid) {
  return base + "." + std::to_string(index) + "." + guid + ".hds";
}

}  // namespace lumo
