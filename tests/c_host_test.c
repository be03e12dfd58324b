/*
 * A host written in C, with no C++ ABI involved: it loads the built library
 * by path, finds the three exports by name and uses the object only through
 * the slot table of ZarnLumo.h. Usage: c_host_test <library file>.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZarnLumo.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library LoadByPath(const char* path) {
  wchar_t wide[1024];
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024);
  return LoadLibraryW(wide);
}
static void* Find(Library lib, const char* name) { return (void*)GetProcAddress(lib, name); }
#else
#include <dlfcn.h>
typedef void* Library;
static Library LoadByPath(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Find(Library lib, const char* name) { return dlsym(lib, name); }
#endif

typedef void (*SetErrorBufferFn)(int32_t*);
typedef LumoIOObject* (*CreateIOObjectFn)(const LumoPathChar*, void*);
typedef int32_t (*CreateFileFn)(const LumoPathChar*, void*, uint64_t, int32_t, int32_t,
                                const void*, void*, ProgressCallback);

static int failures = 0;
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                 \
    }                                                             \
  } while (0)

static void ToPath(LumoPathChar* out, size_t units, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < units; ++i) out[i] = (LumoPathChar)ascii[i];
  out[i] = 0;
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
  if (failures != 0) return 1;

  int32_t cell = 0;
  setErrorBuffer(&cell);
  LumoPathChar path[256];
  ToPath(path, 256, "no-such-directory-zarnlumo/disk.hdd");
  CHECK(createIOObject(path, NULL) == NULL);
  CHECK(cell == 0);
  CHECK(createFile(path, NULL, 2048, 0, 0, NULL, NULL, NULL) == 0);
  setErrorBuffer(NULL);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c_host_test: all checks passed\n");
  return 0;
}
