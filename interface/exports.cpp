// The library's whole exported surface.
#include <new>

#include "ZarnLumo.h"
#include "common/error_cell.h"
#include "common/guid.h"
#include "create/disk_creation.h"
#include "disk/lumo_file.h"
#include "interface/io_object_slots.h"

static_assert(sizeof(LumoPathChar) == sizeof(WCHAR), "paths are UTF-16");

extern "C" {

// Only the address is handed over, so the caller's integer must outlive its registration. Null
// ends the registration.
ZARNLUMO_API void Lumo_SetErrorBuffer(int32_t* cell) { lumo::SetErrorCell(cell); }

// The caller owns the result and frees it through its Destroy slot with bit 0 set.
ZARNLUMO_API LumoIOObject* CreateLumoIOObject(const LumoPathChar* path, void* hostContext) {
  if (path == nullptr) return nullptr;
  IOObject_LumoFile* object = IOObject_LumoFile::OpenDisk(path, hostContext, false);
  if (object == nullptr) return nullptr;
  // The cast to the base comes first, so the host gets the address where the IOObject part and its
  // vtable pointer begin.
  return reinterpret_cast<LumoIOObject*>(static_cast<IOObject*>(object));
}

ZARNLUMO_API int32_t CreateLumoFile(const LumoPathChar* path, void* hostContext, uint64_t sectors,
                                    int32_t preallocate, int32_t split, const void* uid,
                                    void* /*reserved*/, ProgressCallback progress) {
  if (path == nullptr) return 0;
  // Without a UID the disk gets a fresh random one, so no two new disks share
  // an identifier.
  uint8_t freshUid[16];
  if (uid == nullptr) {
    if (!lumo::NewRandomGuid(freshUid)) return 0;
    uid = freshUid;
  }
  // An exception must not cross the C boundary into the host. freshUid is declared outside this
  // block and so outlives the disk that is given its address.
  try {
    CLumoFile disk(reinterpret_cast<const WCHAR*>(path), hostContext, sectors, preallocate, split,
                   static_cast<const uint8_t*>(uid));
    return CDiskCreation(disk).CreateDisk(progress);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // extern "C"
