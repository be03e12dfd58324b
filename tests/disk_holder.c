/*
 * A second host of the library, for the sharing tests: opens the disk at
 * argv[1] through the public API, writes `count` sectors from `sector` when
 * asked ("write SECTOR COUNT SEED"), reports on standard output, then holds
 * the disk until its standard input ends and closes it.
 *
 * Output: "open" and, after a write, "wrote"; or "refused CODE" (exit 3), or
 * "failed CODE" when a write fails (exit 4). Sector s, byte i holds
 * (seed + 7 s + i) mod 256.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "ZarnLumo.h"

static char16_t* Wide(const char* text) {
  size_t n = strlen(text);
  char16_t* wide = calloc(n + 1, sizeof *wide);
  for (size_t i = 0; i < n; ++i) wide[i] = (unsigned char)text[i]; /* ASCII test paths */
  return wide;
}

int main(int argc, char** argv) {
  int32_t cell = 0;
  Lumo_SetErrorBuffer(&cell);
  char16_t* path = Wide(argv[1]);
  LumoIOObject* disk = CreateLumoIOObject(path, NULL);
  if (disk == NULL) {
    printf("refused %d\n", cell);
    return 3;
  }
  printf("open\n");
  if (argc == 6 && strcmp(argv[2], "write") == 0) {
    const uint64_t sector = strtoull(argv[3], NULL, 10);
    const uint32_t count = (uint32_t)strtoul(argv[4], NULL, 10);
    const unsigned seed = (unsigned)strtoul(argv[5], NULL, 10);
    uint8_t* data = malloc((size_t)count * 512);
    for (uint32_t s = 0; s < count; ++s) {
      for (unsigned i = 0; i < 512; ++i) data[s * 512 + i] = (uint8_t)(seed + 7 * (sector + s) + i);
    }
    if (disk->slots->WriteSectors(disk, sector, count, data) != 1) {
      printf("failed %d\n", cell);
      return 4;
    }
    free(data);
    printf("wrote\n");
  }
  fflush(stdout);
  while (getchar() != EOF) {
  }
  const int closed = disk->slots->Close(disk) == 1;
  disk->slots->Destroy(disk, 1);
  free(path);
  return closed ? 0 : 5;
}
