#include "fuzz/fuzz_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ZarnLumo.h"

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

LumoIOObject* OpenDisk(const path& disk) {
  Lumo_SetErrorBuffer(&g_errorCell);
  const lumo_test::WString wide = lumo_test::ToWide(disk);
  return CreateLumoIOObject(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr);
}

void Destroy(LumoIOObject* object) { object->slots->Destroy(object, 1); }

uint32_t FittingCount(uint32_t count, uint32_t sectorSize) {
  if (sectorSize == 0) return 0;
  const uint64_t most = kMaxTransferBytes / sectorSize;
  return static_cast<uint32_t>(std::min<uint64_t>(count, most));
}

bool ReadRange(LumoIOObject* object, const Range& range, uint32_t sectorSize, Bytes* out) {
  out->assign(static_cast<size_t>(range.count) * sectorSize, 0xA5);
  return object->slots->ReadSectors(object, range.sector, range.count, out->data()) == 1;
}

}  // namespace

const path& Workspace() {
  if (g_workspace == nullptr) {
    g_workspace = new lumo_test::TempDir;
    std::atexit(RemoveWorkspace);
  }
  return g_workspace->path();
}

void WriteFile(const path& file, const uint8_t* data, size_t size) {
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
  LumoIOObject* object = OpenDisk(disk);
  if (object == nullptr) return result;
  result.opened = true;

  IODiskInfo info;
  std::memset(&info, 0, sizeof info);
  if (object->slots->GetDiskInfo(object, &info) == 1) result.totalSectors = info.totalSectors;
  const uint32_t sectorSize = object->slots->GetSectorSize(object);

  Bytes buffer;
  for (Range r : plan.reads) {
    r.count = FittingCount(std::min(r.count, kMaxSessionSectors), sectorSize);
    if (r.count > 0) ReadRange(object, r, sectorSize, &buffer);
  }
  for (Range r : plan.readsFromEnd) {
    r.count = FittingCount(std::min(r.count, kMaxSessionSectors), sectorSize);
    if (r.count == 0 || result.totalSectors < r.sector) continue;
    r.sector = result.totalSectors - r.sector;
    ReadRange(object, r, sectorSize, &buffer);
  }

  Range w = plan.write;
  w.count = FittingCount(w.count, sectorSize);
  if (w.count > 0) {
    result.written = plan.zeros ? Bytes(static_cast<size_t>(w.count) * sectorSize, 0)
                                : lumo_test::Pattern(static_cast<uint32_t>(plan.seed), w.sector,
                                                     w.count, sectorSize);
    result.wrote =
        object->slots->WriteSectors(object, w.sector, w.count, result.written.data()) == 1;
  }
  if (result.wrote && checkReadBack) {
    if (!ReadRange(object, w, sectorSize, &buffer)) Fail("a written range does not read back");
    if (buffer != result.written) Fail("a written range reads back different bytes");
    // Closing writes the changes back; the next read opens the disk again.
    object->slots->Close(object);
    if (!ReadRange(object, w, sectorSize, &buffer))
      Fail("a written range does not read after close");
    if (buffer != result.written) Fail("a written range reads different bytes after close");
  }
  Destroy(object);
  return result;
}

void CheckReopened(const path& disk, const Range& range, const Bytes& expected) {
  LumoIOObject* object = OpenDisk(disk);
  if (object == nullptr) return;
  const uint32_t sectorSize = object->slots->GetSectorSize(object);
  Bytes buffer;
  if (static_cast<uint64_t>(range.count) * sectorSize == expected.size() &&
      ReadRange(object, range, sectorSize, &buffer) && buffer != expected) {
    Fail("a written range reads different bytes in a later session");
  }
  Destroy(object);
}

void CheckUnchanged(const path& file, const Bytes& expected) {
  Bytes now(expected.size() + 1);
  std::FILE* in = std::fopen(file.c_str(), "rb");
  const size_t got = in != nullptr ? std::fread(now.data(), 1, now.size(), in) : 0;
  if (in != nullptr) std::fclose(in);
  if (got != expected.size() || std::memcmp(now.data(), expected.data(), got) != 0) {
    Fail("a file outside the bundle changed");
  }
}

}  // namespace lumo_fuzz
