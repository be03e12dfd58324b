/*
 * Fills the host's packed record from a disk object's fields and works out its flags word.
 * GetDiskInfo zeroes the record, then stores each value at an offset taken from the public struct.
 * For the flags it calls GetSnapshotFlags, which looks for the snapshot's image in the first
 * storage and then for its parent in the snapshot list. GUIDs are compared as wide text without
 * regard to case, after GuidFieldToWide has converted the record's field. The disk is only read,
 * so a closed one can be described too.
 */
#include "interface/disk_info.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "common/disk_geometry.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/utf8.h"
#include "common/wide_string.h"

namespace {

// Byte offsets in IODiskInfo; the record is packed, so it is written byte by
// byte and never through its misaligned fields.
constexpr size_t kInfoBytes = sizeof(IODiskInfo);
constexpr size_t kOffMagic = offsetof(IODiskInfo, magic);
constexpr size_t kOffVersion = offsetof(IODiskInfo, version);
constexpr size_t kOffFlags = offsetof(IODiskInfo, flags);
constexpr size_t kOffCylinders = offsetof(IODiskInfo, cylinders);
constexpr size_t kOffHeads = offsetof(IODiskInfo, heads);
constexpr size_t kOffSectorsPerTrack = offsetof(IODiskInfo, sectorsPerTrack);
constexpr size_t kOffLogicalSectorSize = offsetof(IODiskInfo, logicalSectorSize);
constexpr size_t kOffPhysicalSectorSize = offsetof(IODiskInfo, physicalSectorSize);
constexpr size_t kOffTotalSectors = offsetof(IODiskInfo, totalSectors);
constexpr size_t kOffTypeName = offsetof(IODiskInfo, typeName);
constexpr size_t kOffMarker = offsetof(IODiskInfo, marker);
constexpr size_t kOffName = offsetof(IODiskInfo, name);
// Counted in units, not bytes: 256, of which one is kept for the terminator, so a name has at most
// 255.
constexpr size_t kNameUnits = sizeof(IODiskInfo::name) / sizeof(IODiskInfo::name[0]);
constexpr size_t kOffTypeName2 = offsetof(IODiskInfo, typeName2);
constexpr size_t kOffHostContext = offsetof(IODiskInfo, hostContext);
constexpr size_t kOffFileHandle = offsetof(IODiskInfo, fileHandle);

constexpr uint32_t kInfoMagic = 1023;
constexpr uint8_t kInfoVersion = 1;
constexpr uint8_t kInfoMarker = 128;
constexpr uint32_t kFallbackHeads = 255;
constexpr uint32_t kFallbackSectorsPerTrack = lumo::kDefaultSectorsPerTrack;

// Stores `text` as little-endian UTF-16 units at `out`, terminator included.
void StoreText(uint8_t* out, const WCHAR* text, size_t units) {
  // The caller's count must include the terminator. Each unit takes two bytes, so unit 3 lands at
  // out + 6.
  for (size_t i = 0; i < units; ++i) lumo::StoreLe16(out + 2 * i, static_cast<uint16_t>(text[i]));
}

// Appends `text` (at most `textUnits` units long) to `name` (holding
// `*length` units) while room remains for the terminator, never splitting a
// surrogate pair. False when it was cut.
bool AppendCut(WCHAR* name, size_t* length, const WCHAR* text, size_t textUnits) {
  // Stopping at either limit lets callers pass the whole array size, whether or not the array is
  // filled to its end.
  size_t units = 0;
  while (units < textUnits && text[units] != 0) ++units;
  // With 250 units already held, 255 - 250 leaves room for 5. `*length` must not exceed 255, or
  // the unsigned subtraction wraps.
  const size_t kept = lumo::WideCutLength(text, units, kNameUnits - 1 - *length);
  for (size_t i = 0; i < kept; ++i) name[(*length)++] = text[i];
  name[*length] = 0;
  return kept == units;
}

// A GUID field of a record as UTF-16, in a zeroed buffer of 64 units. The
// field is cut at its 64th byte should it hold no terminator.
void GuidFieldToWide(const char (&field)[lumo::kGuidFieldBytes],
                     WCHAR (&out)[lumo::kGuidFieldBytes]) {
  // The extra zero byte ends the text even when all 64 bytes of the field are in use.
  char text[lumo::kGuidFieldBytes + 1] = {};
  std::memcpy(text, field, sizeof field);
  std::memset(out, 0, sizeof out);
  lumo::Utf8ToWide(out, lumo::kGuidFieldBytes, text);
}

}  // namespace

namespace lumo {

int32_t GetDiskInfo(const CLumoFile& disk, IODiskInfo* info) {
  if (info == nullptr) return 0;
  uint8_t* out = reinterpret_cast<uint8_t*>(info);
  // The host's buffer may hold anything, and the reserved ranges and unused text tails are not
  // written again below.
  std::memset(out, 0, kInfoBytes);

  out[kOffVersion] = kInfoVersion;
  // The parts are joined with OR, so a kind bit present in both is harmless. An expanding child
  // snapshot in one storage gives 3 | 32 | 128 = 163. A disk without a snapshot GUID gets its kind
  // from m_diskKind alone.
  StoreLe16(out + kOffFlags,
            static_cast<uint16_t>(LUMO_DISK_FLAG_ALWAYS |
                                  GetSnapshotFlags(disk, disk.m_snapshotGuid) | disk.m_diskKind));
  StoreLe32(out + kOffMagic, kInfoMagic);
  // The fallbacks are chosen before the cylinders are computed, since a zero here would become a
  // divisor.
  const uint32_t heads = disk.m_heads != 0 ? disk.m_heads : kFallbackHeads;
  const uint32_t sectorsPerTrack =
      disk.m_sectorsPerTrack != 0 ? disk.m_sectorsPerTrack : kFallbackSectorsPerTrack;
  StoreLe32(out + kOffHeads, heads);
  StoreLe32(out + kOffSectorsPerTrack, sectorsPerTrack);
  StoreLe32(out + kOffLogicalSectorSize, disk.m_logicalSectorSize);
  StoreLe32(out + kOffPhysicalSectorSize, disk.m_physicalSectorSize);
  StoreLe64(out + kOffTotalSectors, disk.m_totalSectors);
  // Recorded cylinders win. Otherwise the division drops a partial cylinder: 100000 sectors with
  // 16 heads and 63 sectors per track give 99.
  StoreLe64(out + kOffCylinders, disk.m_cylinders != 0
                                     ? disk.m_cylinders
                                     : disk.m_totalSectors / heads / sectorsPerTrack);

  StoreLe64(out + kOffFileHandle, reinterpret_cast<uintptr_t>(disk.m_hFile));
  out[kOffMarker] = kInfoMarker;

  WCHAR name[kNameUnits] = {};
  size_t length = 0;
  // A text too long for the field is cut at its end, as one text.
  const WCHAR separator[] = LUMO_TEXT(" - ");
  // The chain stops at the first cut, so nothing follows a shortened text. After a disk name of
  // 253 units only two units of the separator fit, and the GUID is left out. Without a GUID the
  // separator is omitted as well.
  if (AppendCut(name, &length, disk.m_diskName, std::size(disk.m_diskName)) &&
      disk.m_snapshotGuid[0] != 0 && AppendCut(name, &length, separator, std::size(separator))) {
    AppendCut(name, &length, disk.m_snapshotGuid, std::size(disk.m_snapshotGuid));
  }
  StoreText(out + kOffName, name, length + 1);

  StoreLe64(out + kOffHostContext, reinterpret_cast<uintptr_t>(disk.m_hostContext));

  const WCHAR* typeName = LUMO_TEXT("Parallels Disk");
  StoreText(out + kOffTypeName, typeName, WideLength(typeName) + 1);
  // Must follow the store above, whose bytes it copies. The text's 14 characters and terminator
  // fill the 15 units exactly.
  std::memcpy(out + kOffTypeName2, out + kOffTypeName, sizeof(IODiskInfo::typeName));
  return 1;
}

uint16_t GetSnapshotFlags(const CLumoFile& disk, const WCHAR* guid) {
  if (guid == nullptr || guid[0] == 0) return 0;
  if (disk.m_storageList.GetCount() == 0) return 0;
  tag_ParallelsDiskStorageData storage;
  disk.m_storageList.GetAt(0, &storage);
  if (storage.images == nullptr || storage.images->GetCount() == 0) return 0;

  WCHAR text[kGuidFieldBytes];
  tag_ParallelsDiskImageInfo image;
  bool found = false;
  // The loop ends before another record is fetched, so `image` still holds the match when its type
  // is read.
  for (int32_t i = 0; i < storage.images->GetCount() && !found; ++i) {
    storage.images->GetAt(i, &image);
    GuidFieldToWide(image.guid, text);
    found = WideEqualNoCase(text, guid);
  }
  if (!found) return 0;

  uint16_t result = static_cast<uint16_t>(image.type);
  if (disk.m_storageList.GetCount() > 1)
    result = static_cast<uint16_t>(result + LUMO_DISK_FLAG_SPLIT);
  // Reached with 0 only for a type of 0 in a single storage; the parent is then not looked up.
  if (result == 0) return 0;

  tag_ParallelsDiskSnapshots snapshot;
  for (int32_t i = 0; i < disk.m_snapshotList.GetCount(); ++i) {
    disk.m_snapshotList.GetAt(i, &snapshot);
    GuidFieldToWide(snapshot.guid, text);
    if (!WideEqualNoCase(text, guid)) continue;
    char parent[kGuidFieldBytes + 1] = {};
    std::memcpy(parent, snapshot.parentGuid, sizeof snapshot.parentGuid);
    if (!GuidEqual(parent, kNullGuid)) {
      return static_cast<uint16_t>(result + LUMO_DISK_FLAG_CHILD_SNAPSHOT);
    }
  }
  // Reached when no matching record names a parent other than the null GUID, leaving just the
  // image type and the split flag.
  return result;
}

}  // namespace lumo
