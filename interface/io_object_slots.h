// The host I/O object. Its table of virtual operations is the binary
// contract of ZarnLumo.h (LumoIOObjectSlots): the vtable pointer at offset 0,
// m_objectType at offset 8, 35 slots.
//
// Slot 0 must be ONE destructor slot, Destroy(flags), as a host built with
// the Windows compiler expects. g++ would give a virtual destructor two
// slots, so the destructor is not virtual: Destroy is the first virtual
// operation, and each class overrides it to run its own destructor (and free
// itself when bit 0 of flags is set). The destructors are protected so that
// nothing deletes through a base pointer.
#ifndef ZARNLUMO_INTERFACE_IO_OBJECT_SLOTS_H_
#define ZARNLUMO_INTERFACE_IO_OBJECT_SLOTS_H_

#include <cstdint>

#include "ZarnLumo.h"

class CLumoFile;

class IOObject {
 public:
  IOObject() : m_objectType(0) {}
  IOObject(const IOObject&) = delete;
  IOObject& operator=(const IOObject&) = delete;

  virtual void* Destroy(unsigned int flags);                                         // 0
  virtual uint64_t ReadSectors(uint64_t sector, uint32_t count, void* buffer);       // 1
  virtual uint64_t WriteSectors(uint64_t sector, uint32_t count, const void* data);  // 2
  virtual uint64_t Slot3();                                                          // 3
  virtual void Slot4();                                                              // 4
  virtual uint64_t Open();                                                           // 5
  virtual uint64_t Close();                                                          // 6
  virtual uint64_t Slot7();                                                          // 7
  virtual uint64_t Slot8();                                                          // 8
  virtual uint64_t Slot9();                                                          // 9
  virtual void Slot10();                                                             // 10
  virtual const LumoPathChar* GetPath();                                             // 11
  virtual uint32_t GetSectorSize();                                                  // 12
  virtual uint64_t GetDiskInfo(IODiskInfo* info);                                    // 13
  virtual void Slot14();                                                             // 14
  virtual uint64_t Slot15();                                                         // 15
  virtual uint64_t Slot16();                                                         // 16
  virtual uint64_t Slot17();                                                         // 17
  virtual uint64_t Slot18();                                                         // 18
  virtual void Slot19();                                                             // 19
  virtual uint64_t Slot20();                                                         // 20
  virtual uint64_t Slot21();                                                         // 21
  virtual uint64_t Slot22();                                                         // 22
  virtual uint64_t Slot23();                                                         // 23
  virtual void Slot24();                                                             // 24
  virtual uint64_t Slot25();                                                         // 25
  virtual uint64_t Slot26();                                                         // 26
  virtual void Slot27();                                                             // 27
  virtual uint64_t Slot28();                                                         // 28
  virtual uint64_t Slot29();                                                         // 29
  virtual uint64_t Slot30();                                                         // 30
  virtual void Slot31();                                                             // 31
  virtual uint64_t Slot32();                                                         // 32
  virtual uint64_t Slot33();                                                         // 33

  int32_t m_objectType;

 protected:
  ~IOObject() = default;
};

class IOObject_LumoFile final : public IOObject {
 public:
  static constexpr int32_t kObjectType = 6;

  IOObject_LumoFile();

  void* Destroy(unsigned int flags) override;
  uint64_t ReadSectors(uint64_t sector, uint32_t count, void* buffer) override;
  uint64_t WriteSectors(uint64_t sector, uint32_t count, const void* data) override;
  uint64_t Slot3() override;
  uint64_t Open() override;
  uint64_t Close() override;
  uint64_t Slot7() override;
  uint64_t Slot8() override;
  uint64_t Slot9() override;
  const LumoPathChar* GetPath() override;
  uint32_t GetSectorSize() override;
  uint64_t GetDiskInfo(IODiskInfo* info) override;
  virtual uint64_t IsOpen();  // 34

  // Takes ownership of `disk`.
  void Attach(CLumoFile* disk) { m_disk = disk; }
  // A new object holding the disk at `path`, opened; `forReading`: every
  // file of the disk for reading alone, so that other readers can share it.
  // Null when the disk does not open or memory runs out.
  static IOObject_LumoFile* OpenDisk(const LumoPathChar* path, void* hostContext, bool forReading);

  CLumoFile* m_disk;

 protected:
  ~IOObject_LumoFile();
};

#endif  // ZARNLUMO_INTERFACE_IO_OBJECT_SLOTS_H_
