/*
 * Turns a host object back into the disk it holds, and opens a disk for reading as such an object,
 * casting through IOObject in both directions.
 */
#include "tools/lumo/host_object.h"

#include "interface/io_object_slots.h"

namespace lumo {

CLumoFile* DiskOfObject(LumoIOObject* object) {
  // The type is checked first because the casts below check nothing.
  if (object == nullptr || object->m_objectType != IOObject_LumoFile::kObjectType) return nullptr;
  // CreateLumoIOObject hands out its IOObject_LumoFile as the contract's type.
  IOObject* base = reinterpret_cast<IOObject*>(object);
  return static_cast<IOObject_LumoFile*>(base)->m_disk;
}

LumoIOObject* CreateReadingObject(const LumoPathChar* path) {
  IOObject_LumoFile* object = IOObject_LumoFile::OpenDisk(path, nullptr, true);
  if (object == nullptr) return nullptr;
  return reinterpret_cast<LumoIOObject*>(static_cast<IOObject*>(object));
}

}  // namespace lumo
