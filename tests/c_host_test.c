/*
 * A host written in C, with no C++ ABI involved: it loads the built library
 * by path, finds the three exports by name and uses the object only through
 * the slot table of ZarnLumo.h. Usage: c_host_test <library file>.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZarnLumo.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library LoadByPath(const char* path) {
  /* The length of -1 makes the conversion take in the terminating null, so the result is a
     complete wide string. It has to fit in 1024 units. */
  wchar_t wide[1024];
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024);
  return LoadLibraryW(wide);
}
static void* Find(Library lib, const char* name) { return (void*)GetProcAddress(lib, name); }
#else
#include <dlfcn.h>
typedef void* Library;
/* RTLD_NOW resolves every undefined function at load time, so an unmet dependency fails here and
   not in the middle of a test. RTLD_LOCAL keeps the library's symbols out of global lookup, which
   leaves Find as the way to reach them. */
static Library LoadByPath(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Find(Library lib, const char* name) { return dlsym(lib, name); }
#endif

/* Find returns untyped pointers, so the compiler cannot compare these signatures with the exports.
   They have to be kept in step with the library by hand. */
typedef void (*SetErrorBufferFn)(int32_t*);
typedef LumoIOObject* (*CreateIOObjectFn)(const LumoPathChar*, void*);
typedef int32_t (*CreateFileFn)(const LumoPathChar*, void*, uint64_t, int32_t, int32_t, const void*,
                                void*, ProgressCallback);

static int failures = 0;
/* The condition is evaluated once, so calls with side effects may stand inside it. A failed check
   is counted and the test goes on, so code that depends on the result needs its own test and
   return. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Each char is widened without decoding, which is right for ASCII only. The loop stops one unit
   early so that the terminator fits: with 256 units at most 255 characters are copied and the rest
   is cut off. `units` must not be 0. */
static void ToPath(LumoPathChar* out, size_t units, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < units; ++i) out[i] = (LumoPathChar)ascii[i];
  out[i] = 0;
}

static int SamePath(const LumoPathChar* a, const LumoPathChar* b) {
  if (a == NULL || b == NULL) return 0;
  while (*a != 0 && *a == *b) ++a, ++b;
  /* The loop stops at the first difference or at the end of `a`. The units are equal here only if
     both strings ended together, so a mere prefix does not match. */
  return *a == *b;
}

/* A fresh directory for the disk, as an ASCII path with its separator. */
#ifdef _WIN32
#define SEPARATOR "\\"
static int MakeTempDir(char* out, size_t size) {
  char base[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, base);
  /* For a buffer that is too small GetTempPathA returns the size it needs, so a large result means
     that `base` was not filled. A good result already ends in a backslash, which is why the format
     below adds none. */
  if (n == 0 || n >= MAX_PATH) return 0;
  snprintf(out, size, "%szarnlumo-c-%lu", base, (unsigned long)GetCurrentProcessId());
  return CreateDirectoryA(out, NULL) != 0;
}
static void RemoveDir(const char* path) { RemoveDirectoryA(path); }
#else
#include <unistd.h>
#define SEPARATOR "/"
static int MakeTempDir(char* out, size_t size) {
  const char* base = getenv("TMPDIR");
  snprintf(out, size, "%s/zarnlumo-c-XXXXXX", base != NULL && base[0] != 0 ? base : "/tmp");
  /* mkdtemp replaces the six X in place, so `out` holds the real name afterwards. */
  return mkdtemp(out) != NULL;
}
static void RemoveDir(const char* path) { rmdir(path); }
#endif

/* Slot `index` of the object's table, whatever its type. */
static void* Slot(LumoIOObject* object, int index) { return ((void* const*)object->slots)[index]; }
typedef uint64_t (*ValueSlot)(LumoIOObject*);
typedef void (*VoidSlot)(LumoIOObject*);
typedef void* (*DestroySlot)(LumoIOObject*, unsigned int);
typedef uint64_t (*ReadSlot)(LumoIOObject*, uint64_t, uint32_t, void*);
typedef uint64_t (*WriteSlot)(LumoIOObject*, uint64_t, uint32_t, const void*);
typedef const LumoPathChar* (*PathSlot)(LumoIOObject*);
typedef uint32_t (*SectorSizeSlot)(LumoIOObject*);
typedef uint64_t (*DiskInfoSlot)(LumoIOObject*, IODiskInfo*);

/* These nine indexes and the 26 listed in CheckConstantSlots cover slots 0 to 34 once each. A slot
   that moves in the table has to move here or there as well. */
enum {
  kSlotDestroy = 0,
  kSlotRead = 1,
  kSlotWrite = 2,
  kSlotOpen = 5,
  kSlotClose = 6,
  kSlotGetPath = 11,
  kSlotSectorSize = 12,
  kSlotDiskInfo = 13,
  kSlotIsOpen = 34
};

#define SECTOR 512
#define BLOCK_SECTORS 2048
#define DISK_SECTORS 4096

/* Stores the low byte first whatever the host's byte order: 2048 becomes 00 08 00 00. */
static void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* Byte `i` of disk sector `sector` of the prepared block. */
static unsigned char Prepared(uint32_t sector, uint32_t i) {
  /* Setting the lowest bit makes every byte odd and so never zero, which keeps prepared data
     distinct from the zeros read out of an unallocated block. Sector 2049, byte 77: 14343 + 77 =
     14420, low byte 84, result 85. */
  return (unsigned char)((sector * 7u + i) | 1u);
}

/*
 * An expanding image of 4096 sectors in blocks of 2048: header and table in
 * the first sector, block 1 allocated right after it, block 0 not.
 */
static int WriteImage(const char* path) {
  unsigned char header[SECTOR];
  memset(header, 0, sizeof header);
  /* The text is exactly 16 characters, so its terminator is not copied and the next field starts
     at offset 16. */
  memcpy(header, "WithoutFreeSpace", 16);
  Put32(header + 16, 2);             /* version */
  Put32(header + 20, 16);            /* heads */
  Put32(header + 24, 4);             /* cylinders */
  Put32(header + 28, BLOCK_SECTORS); /* sectorsPerBlock */
  Put32(header + 32, 2);             /* batEntries */
  Put32(header + 36, DISK_SECTORS);  /* totalSectors, low half */
  Put32(header + 48, 1);             /* dataOffset */
  /* Table entries are 4 bytes each from offset 64. Entry 0 keeps the zero from memset, which
     leaves block 0 unallocated. */
  Put32(header + 64 + 4, 1);         /* block 1 at sector 1 */
  FILE* out = fopen(path, "wb");
  if (out == NULL) return 0;
  int ok = fwrite(header, 1, sizeof header, out) == sizeof header;
  unsigned char sector[SECTOR];
  for (uint32_t s = 0; ok && s < BLOCK_SECTORS; ++s) {
    /* The pattern is numbered by disk sector, not by place in the file: file sector 1 + s holds
       disk sector 2048 + s. */
    for (uint32_t i = 0; i < SECTOR; ++i) sector[i] = Prepared(BLOCK_SECTORS + s, i);
    ok = fwrite(sector, 1, sizeof sector, out) == sizeof sector;
  }
  /* fclose stands first so that the file is closed even after a failed write. Its result counts
     too, since buffered bytes may fail to reach the disk only now. */
  return fclose(out) == 0 && ok;
}

static int AllBytes(const unsigned char* p, size_t n, unsigned char value) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != value) return 0;
  }
  return 1;
}

/* The slots that only return constants, in slot order. */
static void CheckConstantSlots(LumoIOObject* object) {
  static const struct {
    int index;
    uint64_t result;
  } kValueSlots[] = {
      {3, 1},  {7, 1},  {8, 1},  {9, 1},  {15, 0}, {16, 0}, {17, 0}, {18, 0}, {20, ~(uint64_t)0},
      {21, 0}, {22, 0}, {23, 0}, {25, 0}, {26, 0}, {28, 0}, {29, 1}, {30, 1}, {32, 0},
      {33, 0}};
  static const int kVoidSlots[] = {4, 10, 14, 19, 24, 27, 31};
  for (size_t i = 0; i < sizeof kValueSlots / sizeof kValueSlots[0]; ++i) {
    /* The result is taken as 64 bits, so the upper half has to match too; slot 20 must have all 64
       bits set. */
    uint64_t got = ((ValueSlot)Slot(object, kValueSlots[i].index))(object);
    if (got != kValueSlots[i].result) {
      fprintf(stderr, "slot %d returned %llu\n", kValueSlots[i].index, (unsigned long long)got);
      ++failures;
    }
  }
  /* These slots give nothing to compare, so the test is that the calls return. The caller checks
     afterwards that the object is still open. */
  for (size_t i = 0; i < sizeof kVoidSlots / sizeof kVoidSlots[0]; ++i) {
    ((VoidSlot)Slot(object, kVoidSlots[i]))(object);
  }
}

/* A lone expanding image opened by its path and driven through every slot. */
static void TestOpenedDisk(SetErrorBufferFn setErrorBuffer, CreateIOObjectFn createIOObject) {
  char dir[512];
  char file[600];
  if (!MakeTempDir(dir, sizeof dir)) {
    fprintf(stderr, "cannot create a temporary directory\n");
    ++failures;
    return;
  }
  snprintf(file, sizeof file, "%s" SEPARATOR "lone.hds", dir);
  CHECK(WriteImage(file));
  LumoPathChar path[600];
  ToPath(path, 600, file);

  int32_t cell = 0;
  /* The library gets the address of a local, so both ways out from here pass NULL before the frame
     disappears. */
  setErrorBuffer(&cell);
  LumoIOObject* object = createIOObject(path, NULL);
  CHECK(object != NULL);
  if (object == NULL) {
    setErrorBuffer(NULL);
    remove(file);
    RemoveDir(dir);
    return;
  }
  CHECK(object->m_objectType == 6);
  CheckConstantSlots(object);

  ReadSlot readSectors = (ReadSlot)Slot(object, kSlotRead);
  WriteSlot writeSectors = (WriteSlot)Slot(object, kSlotWrite);
  ValueSlot open = (ValueSlot)Slot(object, kSlotOpen);
  ValueSlot close = (ValueSlot)Slot(object, kSlotClose);
  ValueSlot isOpen = (ValueSlot)Slot(object, kSlotIsOpen);
  CHECK(isOpen(object) == 1);
  CHECK(SamePath(((PathSlot)Slot(object, kSlotGetPath))(object), path));
  CHECK(((SectorSizeSlot)Slot(object, kSlotSectorSize))(object) == SECTOR);
  DiskInfoSlot getDiskInfo = (DiskInfoSlot)Slot(object, kSlotDiskInfo);
  CHECK(getDiskInfo(object, NULL) == 0);
  static IODiskInfo info;
  CHECK(getDiskInfo(object, &info) == 1);
  CHECK(info.magic == 1023);
  CHECK(info.totalSectors == DISK_SECTORS);
  /* Integer division gives 4096 / 1008 = 4, the same number that WriteImage put in the header. */
  CHECK(info.cylinders == DISK_SECTORS / (16 * 63));
  CHECK(info.logicalSectorSize == SECTOR);

  static unsigned char buffer[4 * SECTOR];
  /* The first two sectors of the allocated block, then a sector of the other. */
  CHECK(readSectors(object, BLOCK_SECTORS, 2, buffer) == 1);
  CHECK(buffer[0] == Prepared(BLOCK_SECTORS, 0));
  CHECK(buffer[SECTOR + 77] == Prepared(BLOCK_SECTORS + 1, 77));
  /* The filler makes sure that the zeros checked next come from the read itself. Sector 100 lies
     in block 0, which has no data in the file. */
  memset(buffer, 0xEE, sizeof buffer);
  CHECK(readSectors(object, 100, 1, buffer) == 1);
  CHECK(AllBytes(buffer, SECTOR, 0));
  CHECK(cell == 0);

  /* A write across the two blocks. */
  static unsigned char data[4 * SECTOR];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(i * 13 + 5);
  /* Sectors 2046 and 2047 fall in unallocated block 0, 2048 and 2049 in allocated block 1. One
     call thus has to add a block and overwrite part of an existing one. */
  CHECK(writeSectors(object, BLOCK_SECTORS - 2, 4, data) == 1);
  memset(buffer, 0, sizeof buffer);
  CHECK(readSectors(object, BLOCK_SECTORS - 2, 4, buffer) == 1);
  CHECK(memcmp(buffer, data, sizeof data) == 0);
  CHECK(cell == 0);

  /* The last valid sector is 4095, so this read starts just past the end. */
  CHECK(readSectors(object, DISK_SECTORS, 1, buffer) == 0);
  CHECK(cell == ERR_SECTOR_RANGE);
  cell = 0;
  /* This one starts on a valid sector and runs one past the end; the request as a whole must be
     refused. */
  CHECK(readSectors(object, DISK_SECTORS - 1, 2, buffer) == 0);
  CHECK(writeSectors(object, DISK_SECTORS, 1, data) == 0);
  CHECK(cell == ERR_SECTOR_RANGE);

  /* Closing writes the image back; a read reopens it. */
  CHECK(close(object) == 1);
  CHECK(isOpen(object) == 0);
  CHECK(open(object) == 1);
  CHECK(isOpen(object) == 1);
  /* Closed again after the explicit open, so that the next read has to do the reopening by itself. */
  CHECK(close(object) == 1);
  memset(buffer, 0, sizeof buffer);
  CHECK(readSectors(object, BLOCK_SECTORS - 2, 4, buffer) == 1);
  CHECK(isOpen(object) == 1);
  CHECK(memcmp(buffer, data, sizeof data) == 0);
  ((DestroySlot)Slot(object, kSlotDestroy))(object, 1);

  /* What a new object reads from the file. */
  object = createIOObject(path, NULL);
  CHECK(object != NULL);
  if (object != NULL) {
    memset(buffer, 0, sizeof buffer);
    /* The new object shares no memory with the destroyed one, so a match shows that the written
       data reached the file. */
    CHECK(((ReadSlot)Slot(object, kSlotRead))(object, BLOCK_SECTORS - 2, 4, buffer) == 1);
    CHECK(memcmp(buffer, data, sizeof data) == 0);
    /* Sector 2050 is the first one in block 1 that the write did not touch, so it must still hold
       the prepared bytes. */
    CHECK(((ReadSlot)Slot(object, kSlotRead))(object, BLOCK_SECTORS + 2, 1, buffer) == 1);
    CHECK(buffer[9] == Prepared(BLOCK_SECTORS + 2, 9));
    ((DestroySlot)Slot(object, kSlotDestroy))(object, 1);
  }
  setErrorBuffer(NULL);
  /* The file goes first, because a directory can be removed only when it is empty. */
  CHECK(remove(file) == 0);
  RemoveDir(dir);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  Library lib = LoadByPath(argv[1]);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  SetErrorBufferFn setErrorBuffer = (SetErrorBufferFn)Find(lib, "Lumo_SetErrorBuffer");
  CreateIOObjectFn createIOObject = (CreateIOObjectFn)Find(lib, "CreateLumoIOObject");
  CreateFileFn createFile = (CreateFileFn)Find(lib, "CreateLumoFile");
  CHECK(setErrorBuffer != NULL);
  CHECK(createIOObject != NULL);
  CHECK(createFile != NULL);
  /* The exports are called from here on, so a missing one ends the run before a null pointer is
     used. */
  if (failures != 0) return 1;

  int32_t cell = 0;
  setErrorBuffer(&cell);
  LumoPathChar path[256];
  /* The directory does not exist, so opening and creating must both fail. The failed open must
     also leave the error cell at 0. */
  ToPath(path, 256, "no-such-directory-zarnlumo/disk.hdd");
  CHECK(createIOObject(path, NULL) == NULL);
  CHECK(cell == 0);
  CHECK(createFile(path, NULL, 2048, 0, 0, NULL, NULL, NULL) == 0);
  setErrorBuffer(NULL);

  TestOpenedDisk(setErrorBuffer, createIOObject);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c_host_test: all checks passed\n");
  return 0;
}
