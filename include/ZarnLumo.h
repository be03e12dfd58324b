/*
 * ZarnLumo: a virtual disk of the Parallels format (a bundle directory with
 * DiskDescriptor.xml, an empty inner file and .hds image files) as a plain
 * sector device, and creation of new disks.
 *
 * This header is the whole binary contract with a host, valid C (C11) and
 * C++. A host needs nothing else: it calls the three exports and then the
 * slots of the object that CreateLumoIOObject returns.
 *
 * Paths are NUL-terminated UTF-16 (LumoPathChar): wchar_t on Windows, where
 * the separator is the backslash, and char16_t elsewhere, where it is the
 * slash.
 */
#ifndef ZARNLUMO_H_
#define ZARNLUMO_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t LumoPathChar;
#elif defined(__cplusplus)
typedef char16_t LumoPathChar;
#else
#include <uchar.h>
typedef char16_t LumoPathChar;
#endif

#if defined(_WIN32)
#if defined(ZARNLUMO_BUILDING)
#define ZARNLUMO_API __declspec(dllexport)
#else
#define ZARNLUMO_API __declspec(dllimport)
#endif
#else
#define ZARNLUMO_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define ZARNLUMO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ZARNLUMO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ZARNLUMO_STATIC_ASSERT(sizeof(void*) == 8, "ZarnLumo is built for 64-bit hosts only");

/*
 * Error codes stored into the host's error cell. Each has bit 29 set, so it
 * never equals a system error code, which some failures store instead (a new
 * image file that cannot be created; changes that cannot be written back
 * or made durable when a disk is closed). The library never clears the cell:
 * clear it before a call to tell that call's failure apart.
 */
enum LumoErrorCode {
  ERR_READ_FAILED = 0x20000101,
  ERR_WRITE_FAILED = 0x20000102,
  ERR_OPEN_FAILED = 0x20000103,
  ERR_SECTOR_RANGE = 0x20000105,
  ERR_READ_ONLY = 0x20000108
};

/* Receives a percentage from 1 to 100; returning 0 stops the creation. */
typedef int32_t (*ProgressCallback)(uint32_t percent);

/*
 * The disk-information record that the GetDiskInfo slot fills: 5987 bytes,
 * byte-packed, little-endian. The library writes every byte; all bytes not
 * named below are zero.
 */
#pragma pack(push, 1)
typedef struct IODiskInfo {
  uint32_t magic;              /*    0: 1023 */
  uint8_t version;             /*    4: 1 */
  uint16_t flags;              /*    5: LUMO_DISK_FLAG_* */
  uint64_t cylinders;          /*    7 */
  uint32_t heads;              /*   15 */
  uint32_t sectorsPerTrack;    /*   19 */
  uint32_t logicalSectorSize;  /*   23 */
  uint32_t physicalSectorSize; /*   27 */
  uint64_t totalSectors;       /*   31 */
  LumoPathChar typeName[15];   /*   39: "Parallels Disk" */
  uint8_t reserved69[120];     /*   69 */
  uint8_t marker;              /*  189: 128 */
  uint8_t reserved190[5];      /*  190 */
  LumoPathChar name[256];      /*  195: disk name [" - " snapshot GUID] */
  uint8_t reserved707[3668];   /*  707 */
  LumoPathChar typeName2[15];  /* 4375: "Parallels Disk" again */
  uint8_t reserved4405[1550];  /* 4405 */
  void* hostContext;           /* 5955: the context given to the export */
  void* fileHandle;            /* 5963: all bits set when the disk is closed */
  uint8_t reserved5971[16];    /* 5971 */
} IODiskInfo;
#pragma pack(pop)

ZARNLUMO_STATIC_ASSERT(sizeof(IODiskInfo) == 5987, "IODiskInfo size");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, version) == 4, "version");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, flags) == 5, "flags");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, cylinders) == 7, "cylinders");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, heads) == 15, "heads");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, sectorsPerTrack) == 19, "sectorsPerTrack");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, logicalSectorSize) == 23, "logicalSectorSize");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, physicalSectorSize) == 27, "physicalSectorSize");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, totalSectors) == 31, "totalSectors");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, typeName) == 39, "typeName");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, marker) == 189, "marker");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, name) == 195, "name");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, typeName2) == 4375, "typeName2");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, hostContext) == 5955, "hostContext");
ZARNLUMO_STATIC_ASSERT(offsetof(IODiskInfo, fileHandle) == 5963, "fileHandle");

/* Flag bits of IODiskInfo.flags. */
enum LumoDiskFlag {
  LUMO_DISK_FLAG_ALWAYS = 3,           /* bits 1 and 2, always set */
  LUMO_DISK_FLAG_EXPANDING = 32,       /* the opened image is expanding */
  LUMO_DISK_FLAG_PLAIN = 64,           /* the opened image is plain */
  LUMO_DISK_FLAG_CHILD_SNAPSHOT = 128, /* the opened snapshot is not the base */
  LUMO_DISK_FLAG_SPLIT = 256           /* more than one storage */
};

/*
 * The host I/O object. The first field points at its table of 35 slots; the
 * object type sits at byte offset 8. Every slot takes the object as its first
 * argument. Results are 64-bit unless noted: "1"/"0" slots hold exactly that
 * value, slot 20 all bits set. Slots the library gives no meaning to read no
 * argument, so a host may pass any.
 *
 * Slot 0 is one destructor slot: bit 0 of flags set frees the memory too (a
 * host's delete); clear, it only destroys. Destroying closes the disk.
 */
typedef struct LumoIOObject LumoIOObject;

typedef struct LumoIOObjectSlots {
  void* (*Destroy)(LumoIOObject* self, unsigned int flags); /*  0 */
  uint64_t (*ReadSectors)(LumoIOObject* self, uint64_t sector, uint32_t count,
                          void* buffer); /*  1 */
  uint64_t (*WriteSectors)(LumoIOObject* self, uint64_t sector, uint32_t count,
                           const void* data);                    /*  2 */
  uint64_t (*Slot3)(LumoIOObject* self);                         /*  3: 1 */
  void (*Slot4)(LumoIOObject* self);                             /*  4 */
  uint64_t (*Open)(LumoIOObject* self);                          /*  5 */
  uint64_t (*Close)(LumoIOObject* self);                         /*  6: 0 when
                            the disk's changes could not be made durable */
  uint64_t (*Slot7)(LumoIOObject* self);                         /*  7: 1 */
  uint64_t (*Slot8)(LumoIOObject* self);                         /*  8: 1 */
  uint64_t (*Slot9)(LumoIOObject* self);                         /*  9: 1 */
  void (*Slot10)(LumoIOObject* self);                            /* 10 */
  const LumoPathChar* (*GetPath)(LumoIOObject* self);            /* 11 */
  uint32_t (*GetSectorSize)(LumoIOObject* self);                 /* 12 */
  uint64_t (*GetDiskInfo)(LumoIOObject* self, IODiskInfo* info); /* 13 */
  void (*Slot14)(LumoIOObject* self);                            /* 14 */
  uint64_t (*Slot15)(LumoIOObject* self);                        /* 15: 0 */
  uint64_t (*Slot16)(LumoIOObject* self);                        /* 16: 0 */
  uint64_t (*Slot17)(LumoIOObject* self);                        /* 17: 0 */
  uint64_t (*Slot18)(LumoIOObject* self);                        /* 18: 0 */
  void (*Slot19)(LumoIOObject* self);                            /* 19 */
  uint64_t (*Slot20)(LumoIOObject* self);                        /* 20: -1 */
  uint64_t (*Slot21)(LumoIOObject* self);                        /* 21: 0 */
  uint64_t (*Slot22)(LumoIOObject* self);                        /* 22: 0 */
  uint64_t (*Slot23)(LumoIOObject* self);                        /* 23: 0 */
  void (*Slot24)(LumoIOObject* self);                            /* 24 */
  uint64_t (*Slot25)(LumoIOObject* self);                        /* 25: 0 */
  uint64_t (*Slot26)(LumoIOObject* self);                        /* 26: 0 */
  void (*Slot27)(LumoIOObject* self);                            /* 27 */
  uint64_t (*Slot28)(LumoIOObject* self);                        /* 28: 0 */
  uint64_t (*Slot29)(LumoIOObject* self);                        /* 29: 1 */
  uint64_t (*Slot30)(LumoIOObject* self);                        /* 30: 1 */
  void (*Slot31)(LumoIOObject* self);                            /* 31 */
  uint64_t (*Slot32)(LumoIOObject* self);                        /* 32: 0 */
  uint64_t (*Slot33)(LumoIOObject* self);                        /* 33: 0 */
  uint64_t (*IsOpen)(LumoIOObject* self);                        /* 34 */
} LumoIOObjectSlots;

struct LumoIOObject {
  const LumoIOObjectSlots* slots;
  int32_t m_objectType; /* 6 for a disk object */
};

ZARNLUMO_STATIC_ASSERT(sizeof(LumoIOObjectSlots) == 35 * sizeof(void*), "35 slots");
ZARNLUMO_STATIC_ASSERT(offsetof(LumoIOObject, m_objectType) == 8, "m_objectType at 8");

/* Registers the host's error cell (null unregisters it). */
ZARNLUMO_API void Lumo_SetErrorBuffer(int32_t* cell);

/*
 * Opens the disk that `path` names: the inner file or any file of a bundle
 * (an image file opens that image's snapshot), an image of a series, or a
 * lone image file. Returns an open object, or null.
 */
ZARNLUMO_API LumoIOObject* CreateLumoIOObject(const LumoPathChar* path, void* hostContext);

/*
 * Creates a disk whose inner file is `path` (its directory must exist):
 * `sectors` rounded up to a multiple of 2048; plain image files when
 * `preallocate` is non-zero, expanding ones otherwise; pieces of 3989504
 * sectors when `split` is non-zero. `uid` points at 16 bytes laid out as a
 * Windows GUID, or is null for a fresh random one. `reserved` is ignored.
 * Returns 1 when the disk was created, else 0.
 */
ZARNLUMO_API int32_t CreateLumoFile(const LumoPathChar* path, void* hostContext, uint64_t sectors,
                                    int32_t preallocate, int32_t split, const void* uid,
                                    void* reserved, ProgressCallback progress);

#if defined(__cplusplus)
}
#endif

#endif /* ZARNLUMO_H_ */
