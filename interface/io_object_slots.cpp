#include "interface/io_object_slots.h"

#include <new>

#include "disk/lumo_file.h"
#include "interface/disk_info.h"

// No allocation failure may leave a slot: the host could not receive it.
#define LUMO_SLOT_GUARD(expr)       \
  try {                             \
    return (expr);                  \
  } catch (const std::bad_alloc&) { \
    return 0;                       \
  }

// ---------------------------------------------------------------------------
// IOObject: a default body for every slot.

void* IOObject::Destroy(unsigned int flags) {
  // Each class overrides Destroy, so this runs for a plain IOObject only.
  this->IOObject::~IOObject();
  if (flags & 1u) ::operator delete(this);
  // The slot answers with the address it was given, freed or not; nothing
  // reads through it.
  return this;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

uint64_t IOObject::ReadSectors(uint64_t, uint32_t, void*) { return 0; }
uint64_t IOObject::WriteSectors(uint64_t, uint32_t, const void*) { return 0; }
uint64_t IOObject::Slot3() { return 0; }
void IOObject::Slot4() {}
uint64_t IOObject::Open() { return 0; }
uint64_t IOObject::Close() { return 0; }
uint64_t IOObject::Slot7() { return 0; }
uint64_t IOObject::Slot8() { return 0; }
uint64_t IOObject::Slot9() { return 0; }
void IOObject::Slot10() {}
const LumoPathChar* IOObject::GetPath() { return nullptr; }
uint32_t IOObject::GetSectorSize() { return 0; }
uint64_t IOObject::GetDiskInfo(IODiskInfo*) { return 0; }
void IOObject::Slot14() {}
uint64_t IOObject::Slot15() { return 0; }
uint64_t IOObject::Slot16() { return 0; }
uint64_t IOObject::Slot17() { return 0; }
uint64_t IOObject::Slot18() { return 0; }
void IOObject::Slot19() {}
uint64_t IOObject::Slot20() { return ~static_cast<uint64_t>(0); }
uint64_t IOObject::Slot21() { return 0; }
uint64_t IOObject::Slot22() { return 0; }
uint64_t IOObject::Slot23() { return 0; }
void IOObject::Slot24() {}
uint64_t IOObject::Slot25() { return 0; }
uint64_t IOObject::Slot26() { return 0; }
void IOObject::Slot27() {}
uint64_t IOObject::Slot28() { return 0; }
uint64_t IOObject::Slot29() { return 1; }
uint64_t IOObject::Slot30() { return 1; }
void IOObject::Slot31() {}
uint64_t IOObject::Slot32() { return 0; }
uint64_t IOObject::Slot33() { return 0; }

// ---------------------------------------------------------------------------
// IOObject_LumoFile: forwards to its disk object.

IOObject_LumoFile::IOObject_LumoFile() : m_disk(nullptr) { m_objectType = kObjectType; }

IOObject_LumoFile* IOObject_LumoFile::OpenDisk(const LumoPathChar* path, void* hostContext,
                                               bool forReading) {
  IOObject_LumoFile* object = nullptr;
  try {
    object = new IOObject_LumoFile;
    object->Attach(
        new CLumoFile(reinterpret_cast<const WCHAR*>(path), hostContext, CLumoFile::Unopened{}));
    if (forReading) {
      object->m_disk->OpenForReading();
    } else {
      object->m_disk->Open();
    }
  } catch (const std::bad_alloc&) {
    // What was built is freed; the host sees null.
    if (object != nullptr) object->Destroy(1);
    return nullptr;
  }
  if (object->IsOpen() != 1) {
    object->Destroy(1);
    return nullptr;
  }
  return object;
}

IOObject_LumoFile::~IOObject_LumoFile() {
  delete m_disk;  // closes the disk
  m_disk = nullptr;
}

void* IOObject_LumoFile::Destroy(unsigned int flags) {
  if (flags & 1u) {
    delete this;
  } else {
    this->~IOObject_LumoFile();
  }
  return this;  // NOLINT(clang-analyzer-cplusplus.NewDelete): as IOObject::Destroy
}

uint64_t IOObject_LumoFile::ReadSectors(uint64_t sector, uint32_t count, void* buffer) {
  if (m_disk == nullptr) return count == 0 ? 1 : 0;
  LUMO_SLOT_GUARD(m_disk->Read(sector, buffer, count) == count ? 1u : 0u)
}

uint64_t IOObject_LumoFile::WriteSectors(uint64_t sector, uint32_t count, const void* data) {
  if (m_disk == nullptr) return count == 0 ? 1 : 0;
  LUMO_SLOT_GUARD(m_disk->Write(sector, data, count) == count ? 1u : 0u)
}

uint64_t IOObject_LumoFile::Slot3() { return 1; }
uint64_t IOObject_LumoFile::Slot7() { return 1; }
uint64_t IOObject_LumoFile::Slot8() { return 1; }
uint64_t IOObject_LumoFile::Slot9() { return 1; }

uint64_t IOObject_LumoFile::Open() {
  if (m_disk == nullptr) return 0;
  LUMO_SLOT_GUARD(m_disk->Open() != 0 ? 1u : 0u)
}

// A disk whose changes could not be made durable did not close well: 0,
// with the system's code in the error cell.
uint64_t IOObject_LumoFile::Close() {
  if (m_disk == nullptr) return 0;
  return m_disk->Close() != 0 ? 1 : 0;
}

const LumoPathChar* IOObject_LumoFile::GetPath() {
  return m_disk == nullptr ? nullptr : m_disk->m_path;
}

uint32_t IOObject_LumoFile::GetSectorSize() {
  return m_disk == nullptr ? 0 : m_disk->m_logicalSectorSize;
}

uint64_t IOObject_LumoFile::GetDiskInfo(IODiskInfo* info) {
  if (m_disk == nullptr) return 0;
  LUMO_SLOT_GUARD(lumo::GetDiskInfo(*m_disk, info) != 0 ? 1u : 0u)
}

uint64_t IOObject_LumoFile::IsOpen() {
  return (m_disk != nullptr && m_disk->m_hFile != INVALID_HANDLE_VALUE) ? 1 : 0;
}
