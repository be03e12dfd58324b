/*
 * The library's own throughput, as a C host sees it through the slot table,
 * and the same requests with pread/pwrite on a file: bench/run.py times both.
 *
 *   c_host_bench lumo PATH MODE COUNT BYTES   through the library (PATH: a
 *                                             disk the library opens)
 *   c_host_bench file PATH MODE COUNT BYTES   pread/pwrite on the file PATH
 *
 * MODE is read-seq, read-rand, write-seq or write-rand: COUNT requests of
 * BYTES each (a whole number of sectors), one after the other from the
 * start (wrapping at the end), or at random places on a BYTES grid (the
 * same places on both sides). Writes end durable: the library's close
 * flushes, and the file side calls fdatasync.
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uchar.h>
#include <unistd.h>

#include "ZarnLumo.h"

enum { kSector = 512 };

/* The same sequence of places on both sides, whatever the C library. */
static uint64_t NextRandom(uint64_t* state) {
  *state = *state * 6364136223846793005ull + 1442695040888963407ull;
  return *state >> 17;
}

static char16_t* Wide(const char* text) {
  const size_t n = strlen(text);
  char16_t* wide = calloc(n + 1, sizeof *wide);
  if (wide == NULL) return NULL;
  for (size_t i = 0; i < n; ++i) wide[i] = (unsigned char)text[i]; /* ASCII paths */
  return wide;
}

struct Target {
  LumoIOObject* disk; /* or */
  int fd;
  uint64_t bytes;
};

static int Open(struct Target* target, int library, const char* path, int write) {
  memset(target, 0, sizeof *target);
  target->fd = -1;
  if (!library) {
    target->fd = open(path, write ? O_RDWR : O_RDONLY);
    struct stat st;
    if (target->fd < 0 || fstat(target->fd, &st) != 0) return 0;
    target->bytes = (uint64_t)st.st_size;
    return 1;
  }
  static int32_t cell = 0;
  Lumo_SetErrorBuffer(&cell);
  char16_t* wide = Wide(path);
  if (wide == NULL) return 0;
  target->disk = CreateLumoIOObject(wide, NULL);
  free(wide);
  if (target->disk == NULL) {
    fprintf(stderr, "cannot open %s (code %d)\n", path, cell);
    return 0;
  }
  IODiskInfo info;
  target->disk->slots->GetDiskInfo(target->disk, &info);
  uint64_t sectors = 0;
  memcpy(&sectors, (const uint8_t*)&info + offsetof(IODiskInfo, totalSectors), sizeof sectors);
  target->bytes = sectors * kSector;
  return 1;
}

static int Transfer(struct Target* target, int write, uint64_t at, uint8_t* buffer,
                    uint32_t bytes) {
  if (target->disk != NULL) {
    LumoIOObject* disk = target->disk;
    const uint64_t sector = at / kSector;
    const uint32_t count = bytes / kSector;
    return (write ? disk->slots->WriteSectors(disk, sector, count, buffer)
                  : disk->slots->ReadSectors(disk, sector, count, buffer)) == 1;
  }
  const ssize_t done = write ? pwrite(target->fd, buffer, bytes, (off_t)at)
                             : pread(target->fd, buffer, bytes, (off_t)at);
  return done == (ssize_t)bytes;
}

static int Close(struct Target* target, int write) {
  if (target->disk != NULL) {
    const int closed = target->disk->slots->Close(target->disk) == 1;
    target->disk->slots->Destroy(target->disk, 1);
    return closed;
  }
  const int synced = !write || fdatasync(target->fd) == 0;
  return close(target->fd) == 0 && synced;
}

int main(int argc, char** argv) {
  if (argc != 6 || (strcmp(argv[1], "lumo") != 0 && strcmp(argv[1], "file") != 0)) {
    fprintf(stderr,
            "usage: c_host_bench lumo|file PATH read-seq|read-rand|write-seq|write-rand "
            "COUNT BYTES\n");
    return 2;
  }
  const int library = strcmp(argv[1], "lumo") == 0;
  const char* mode = argv[3];
  const int write = strncmp(mode, "write", 5) == 0;
  const int random = strstr(mode, "rand") != NULL;
  const uint64_t count = strtoull(argv[4], NULL, 10);
  const uint32_t bytes = (uint32_t)strtoul(argv[5], NULL, 10);
  if (bytes == 0 || bytes % kSector != 0) {
    fprintf(stderr, "BYTES must be a whole number of sectors\n");
    return 2;
  }
  struct Target target;
  if (!Open(&target, library, argv[2], write)) return 1;
  const uint64_t places = target.bytes / bytes;
  uint8_t* buffer = malloc(bytes);
  if (places == 0 || buffer == NULL) return 1;
  for (uint32_t i = 0; i < bytes; ++i) buffer[i] = (uint8_t)(i * 7 + 1);
  uint64_t state = 1;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t place = random ? NextRandom(&state) % places : i % places;
    if (!Transfer(&target, write, place * bytes, buffer, bytes)) {
      fprintf(stderr, "request %llu failed\n", (unsigned long long)i);
      return 1;
    }
    sum += buffer[i % bytes];
  }
  free(buffer);
  if (!Close(&target, write)) return 1;
  printf("%llu\n", (unsigned long long)sum);
  return 0;
}
