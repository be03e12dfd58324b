// Copying a disk's content, or a raw image's, into a new bundle of the kind
// asked for.
#ifndef ZARNLUMO_MANAGE_CONVERT_H_
#define ZARNLUMO_MANAGE_CONVERT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo {

struct ConvertRequest {
  std::basic_string<WCHAR> source;  // a file of a disk, or a raw image with `raw`
  bool raw = false;
  std::string snapshot;                  // the snapshot to copy; empty: the one `source` opens at
  std::basic_string<WCHAR> destination;  // the new inner file; its folder exists
  bool plain = false;
  bool split = false;
  // Told the bytes done and the bytes in all, between steps; false stops.
  std::function<bool(uint64_t done, uint64_t total)> progress;

  // Content that another program writes: with `fill`, no source is opened.
  // The new disk of `fillSectors` sectors is made and closed, then `fill`
  // writes it through its own opener (an NBD server) and returns false with
  // a reason when it could not; the copy stays marked unfinished until it
  // has.
  uint64_t fillSectors = 0;
  std::function<bool(std::string* problem)> fill;
};

struct ConvertReport {
  uint64_t sourceSectors = 0;  // 512-byte sectors read from the source
  uint64_t diskSectors = 0;    // the new disk's size, rounded up to 2048
  uint64_t dataBytes = 0;      // bytes that were not zero and were written
  bool stopped = false;        // the progress callback stopped it
  // One sentence each: what of the source the new disk does not keep (a
  // format extension and its dirty bitmaps).
  std::vector<std::string> warnings;
};

// Creates a new disk at `request.destination` (CreateDisk: one image per
// storage, a new UID) and writes into it every sector of the source that
// is not zero, so that zero blocks stay unallocated in an expanding result;
// then flushes it. The source keeps being only read. Until the copy is
// whole and durable the new bundle holds the mark kUnfinishedCopyName
// (orphan_files.h), so that a copy cut short by a crash is reported by a
// check and removed by repair. False with a one-line reason in `*problem`
// and a code in the error cell; whatever of the new disk was made is then
// left for the caller to remove.
bool ConvertDisk(const ConvertRequest& request, ConvertReport* report, std::string* problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_CONVERT_H_
