/*
 * Creates host objects around disks opened for reading, and gets the disk back out of a host
 * object after checking its type tag.
 */
#include "tools/nbdkit/host_object.h"

#include <new>

#include "interface/io_object_slots.h"
#include "manage/open_for_reading.h"

namespace lumo {

CLumoFile* DiskOfObject(LumoIOObject* object) {
  if (object == nullptr || object->m_objectType != IOObject_LumoFile::kObjectType) return nullptr;
  // CreateLumoIOObject hands out its IOObject_LumoFile as the contract's type.
  IOObject* base = reinterpret_cast<IOObject*>(object);
  return static_cast<IOObject_LumoFile*>(base)->m_disk;
}

LumoIOObject* CreateReadingObject(const LumoPathChar* path) {
  IOObject_LumoFile* object = nullptr;
  try {
    object = new IOObject_LumoFile;
    object->Attach(OpenDiskForReading(reinterpret_cast<const WCHAR*>(path)));
  } catch (const std::bad_alloc&) {
    // The pointer is still null if the allocation itself threw; otherwise attaching or opening ran
    // out of memory and the object must go.
    if (object != nullptr) object->Destroy(1);
    return nullptr;
  }
  if (object->IsOpen() != 1) {
    object->Destroy(1);
    return nullptr;
  }
  // Goes through IOObject first because DiskOfObject casts back by the same steps in reverse.
  return reinterpret_cast<LumoIOObject*>(static_cast<IOObject*>(object));
}

}  // namespace lumo
