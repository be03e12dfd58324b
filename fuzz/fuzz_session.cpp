/*
 * Drives one disk image through a host session and aborts when a property breaks. A target first
 * writes its input into the shared workspace, then runs a plan that reads, writes and optionally
 * reads back, and may afterwards open the disk again to compare the bytes it wrote. A disk that
 * refuses to open is a normal outcome; broken properties and workspace write errors end in the one
 * abort path.
 */
#include "fuzz/fuzz_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ZarnLumo.h"
#include "tests/host_disk.h"

namespace lumo_fuzz {

namespace {

lumo_test::TempDir* g_workspace = nullptr;
int32_t g_errorCell = 0;

void RemoveWorkspace() {
  delete g_workspace;
  g_workspace = nullptr;
}

// A host keeps a transfer's buffer small; hostile sector sizes get fewer
// sectors per request, and none beyond this.
constexpr uint64_t kMaxTransferBytes = 4u << 20;

std::unique_ptr<lumo_test::HostDisk> OpenDisk(const path& disk) {
  // The cell is static, so the pointer handed over stays valid after the session ends.
  Lumo_SetErrorBuffer(&g_errorCell);
  return lumo_test::HostDisk::Open(disk);
}

// Rounds down to whole sectors: with 1 MiB sectors a request for 64 becomes 4, and a sector size
// of 0 or above 4 MiB gives 0.
uint32_t FittingCount(uint32_t count, uint32_t sectorSize) {
  if (sectorSize == 0) return 0;
  const uint64_t most = kMaxTransferBytes / sectorSize;
  return static_cast<uint32_t>(std::min<uint64_t>(count, most));
}

}  // namespace

const path& Workspace() {
  if (g_workspace == nullptr) {
    g_workspace = new lumo_test::TempDir;
    // Abort runs no exit handlers, so after a failure the directory and its files stay behind.
    std::atexit(RemoveWorkspace);
  }
  return g_workspace->path();
}

void WriteFile(const path& file, const uint8_t* data, size_t size) {
  // Truncating drops the tail of a longer earlier input. A failed open also leaves the stream in
  // error, so the check below covers it.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Fail("cannot write a workspace file");
}

void WriteFile(const path& file, const Bytes& bytes) {
  WriteFile(file, bytes.data(), bytes.size());
}

void Fail(const char* what) {
  std::fprintf(stderr, "lumo fuzz: %s\n", what);
  std::abort();
}

// Depends on the bytes alone, so a saved input replays the same choices; an empty input yields the
// starting constant.
uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

SessionResult RunSession(const path& disk, const SessionPlan& plan, bool checkReadBack) {
  SessionResult result;
  std::unique_ptr<lumo_test::HostDisk> host = OpenDisk(disk);
  if (!host) return result;
  result.opened = true;
  result.totalSectors = host->TotalSectors();
  const uint32_t sectorSize = host->SectorSize();

  Bytes buffer;
  // Results of these plan reads are ignored: a hostile image may refuse them.
  for (Range r : plan.reads) {
    r.count = FittingCount(std::min(r.count, kMaxSessionSectors), sectorSize);
    if (r.count > 0) host->Read(r.sector, r.count, &buffer);
  }
  for (Range r : plan.readsFromEnd) {
    r.count = FittingCount(std::min(r.count, kMaxSessionSectors), sectorSize);
    // On a disk smaller than the distance the subtraction would wrap; with 100 sectors, a distance
    // of 8 starts at 92.
    if (r.count == 0 || result.totalSectors < r.sector) continue;
    host->Read(result.totalSectors - r.sector, r.count, &buffer);
  }
  if (result.totalSectors != 0) {
    host->Read(plan.anywhere % result.totalSectors, FittingCount(4, sectorSize), &buffer);
  }

  Range w = plan.write;
  w.count = FittingCount(w.count, sectorSize);
  if (w.count == 0) return result;
  // Filled in before the write is tried, so callers must look at `wrote` before relying on these
  // bytes.
  result.written = plan.zeros ? Bytes(static_cast<size_t>(w.count) * sectorSize, 0)
                              : lumo_test::Pattern(static_cast<uint32_t>(plan.seed), w.sector,
                                                   w.count, sectorSize);
  result.wrote = host->Write(w.sector, result.written);
  if (result.wrote && checkReadBack) {
    if (!host->Read(w.sector, w.count, &buffer)) Fail("a written range does not read back");
    if (buffer != result.written) Fail("a written range reads back different bytes");
    // Closing writes the changes back; the next read opens the disk again.
    host->Close();
    // The header written back may state a smaller size (the high half of
    // a sector count that only has 32 bits), which can leave the range
    // outside the reopened disk.
    if (host->Read(w.sector, w.count, &buffer)) {
      if (buffer != result.written) Fail("a written range reads different bytes after close");
    } else if (w.sector + w.count <= host->TotalSectors()) {
      Fail("a written range does not read after close");
    }
  }
  return result;
}

void CheckReopened(const path& disk, const Range& range, const Bytes& expected) {
  std::unique_ptr<lumo_test::HostDisk> host = OpenDisk(disk);
  if (!host) return;
  Bytes buffer;
  // If the disk reopens with another sector size, the same range covers a different number of
  // bytes and nothing is compared.
  if (static_cast<uint64_t>(range.count) * host->SectorSize() == expected.size() &&
      host->Read(range.sector, range.count, &buffer) && buffer != expected) {
    Fail("a written range reads different bytes in a later session");
  }
}

void CheckUnchanged(const path& file, const Bytes& expected) {
  // The extra byte exposes a file that has grown: the read then returns more than expected.
  Bytes now(expected.size() + 1);
  std::FILE* in = std::fopen(file.c_str(), "rb");
  const size_t got = in != nullptr ? std::fread(now.data(), 1, now.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got != expected.size() || std::memcmp(now.data(), expected.data(), got) != 0) {
    Fail("a file outside the bundle changed");
  }
}

}  // namespace lumo_fuzz
