// What the fuzz targets share: a private directory for the process, and a
// host session that drives one disk through the public interface only.
#ifndef ZARNLUMO_FUZZ_FUZZ_SESSION_H_
#define ZARNLUMO_FUZZ_FUZZ_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fixture.h"

namespace lumo_fuzz {

using lumo_test::Bytes;
using lumo_test::fs::path;

// This process's own temporary directory (under TMPDIR), made on first use
// and removed with everything in it when the process exits normally.
const path& Workspace();

void WriteFile(const path& file, const uint8_t* data, size_t size);
void WriteFile(const path& file, const Bytes& bytes);

// Reports the broken property and aborts, which libFuzzer records as a crash.
[[noreturn]] void Fail(const char* what);

// 64-bit FNV-1a: turns an input into the choices of a session.
uint64_t Hash(const uint8_t* data, size_t size);

struct Range {
  uint64_t sector = 0;
  uint32_t count = 0;
};

// One session: open, read each range, write `write` (a count of 0 writes
// nothing), read it back, destroy. Ranges in `readsFromEnd` count back from
// the disk's end. Reads are capped at kMaxSessionSectors each.
constexpr uint32_t kMaxSessionSectors = 64;
struct SessionPlan {
  std::vector<Range> reads;
  std::vector<Range> readsFromEnd;
  uint64_t anywhere = 0;  // one more read of 4 sectors, at this modulo the disk's size
  Range write;
  uint64_t seed = 0;
  bool zeros = false;  // write zero sectors, which may be skipped as already zero
};

struct SessionResult {
  bool opened = false;
  bool wrote = false;  // the write slot reported success
  uint64_t totalSectors = 0;
  Bytes written;  // what the write sent
};

// Runs the plan on the disk at `disk`. With `checkReadBack`, a write that
// reported success must read back as written in the same session.
SessionResult RunSession(const path& disk, const SessionPlan& plan, bool checkReadBack);

// Opens the disk again and, when that range reads, requires the bytes of an
// earlier session's successful write.
void CheckReopened(const path& disk, const Range& range, const Bytes& expected);

// Requires a file outside the disk's bundle to hold exactly `expected`.
void CheckUnchanged(const path& file, const Bytes& expected);

}  // namespace lumo_fuzz

#endif  // ZARNLUMO_FUZZ_FUZZ_SESSION_H_
