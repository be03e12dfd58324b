/*
 * Copies a range of a disk's sectors into a raw image, on a file or standard output. Run checks
 * the form of the arguments first, opens the disk, converts the amounts with its sector size and
 * checks the range, and only then sets up the output. CopySectors moves the data: this thread
 * reads the stored runs and hands them to a BackgroundWriter, while runs that no image stores are
 * passed on as zeros. The count of sectors written comes back even on failure, so the error can
 * say how much of the file is there.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "tools/lumo/arguments.h"
#include "tools/lumo/background_writer.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_files.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/raw_output.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/stored_ranges.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo export PATH OUT [--start SECTOR] [--count COUNT] [--sync] [-U] [-p] [-q]\n"
    "                   [--output=json]\n"
    "\n"
    "Writes the disk's sectors as a raw image to OUT, a file (created, or\n"
    "emptied first) or \"-\" for standard output. In a regular file, runs of\n"
    "zeros are left as holes, so an expanding disk stays small.\n"
    "\n"
    "  --start SECTOR  the first sector to export (0 unless given)\n"
    "  --count COUNT   how many sectors (up to the end of the disk unless given)\n"
    "                  Both are sectors (also with s), or bytes with B, K, M, G\n"
    "                  or T (1M): a whole number of sectors.\n"
    "  --sync          make OUT durable before saying it is done\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n"
    "  --progress, -p  progress on standard error also when it is no terminal\n"
    "  --quiet, -q     no progress on standard error, no summary\n"
    "  --output=json   the summary as one JSON object (path, output, bytes,\n"
    "                  sectors, start), a failure as an error object; on\n"
    "                  standard error when OUT is - (the image goes to\n"
    "                  standard output)\n";

// What the command line asks for.
struct ExportRequest {
  std::string disk;    // as the user named it
  std::string output;  // a file, or "-"
  // Kept as text because an amount in bytes can become sectors only when the sector size is known:
  // 4096B is sector 8 on a disk with 512-byte sectors.
  std::string startText = "0";
  std::optional<std::string> countText;
  // Converted once the disk's sector size is known.
  uint64_t start = 0;
  // Stays empty without --count; SectorsToExport then takes all sectors from start to the end of
  // the disk.
  std::optional<uint64_t> count;  // up to the end of the disk when not given
  bool quiet = false;
  bool sync = false;
};

ExportRequest ReadRequest(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"PATH", "OUT"});
  ExportRequest request;
  request.disk = parsed.Operands()[0];
  request.output = parsed.Operands()[1];
  if (parsed.Has("--start")) request.startText = *parsed.Value("--start");
  request.countText = parsed.Value("--count");
  // Their form, before anything is opened.
  ParseSectorAmount(request.startText, "--start", 1);
  // A sector size of 1 makes any whole number of bytes acceptable here, so this finds only
  // malformed text. Run parses the same text again with the real size, and that result is the one
  // used.
  if (request.countText) ParseSectorAmount(*request.countText, "--count", 1);
  request.quiet = parsed.Has("--quiet");
  request.sync = parsed.Has("--sync");
  return request;
}

// Throws UsageError when standard output is a terminal: a disk image would
// only garble it.
void RefuseTerminalOutput(const std::string& output) {
  if (output == "-" && IsTerminal(stdout)) {
    throw UsageError("standard output is a terminal; name a file or redirect the output");
  }
}

// The sectors to export. Throws Failure when the range does not lie within
// the disk.
uint64_t SectorsToExport(const ExportRequest& request, const Disk& disk) {
  const uint64_t total = disk.TotalSectors();
  const uint64_t start = request.start;
  // start equal to total passes: the range is then empty, and without --count zero sectors are
  // exported.
  if (start > total) {
    throw Failure("--start " + std::to_string(start) + " lies beyond the end of the disk (" +
                  std::to_string(total) + " sectors)");
  }
  const uint64_t count = request.count.value_or(total - start);
  // start is at most total here, so the subtraction cannot wrap, while start + count could. On
  // 1000 sectors, start 900 with count 200 fails because 200 > 100.
  if (count > total - start) {
    throw Failure("--count " + std::to_string(count) + " from sector " + std::to_string(start) +
                  " runs past the end of the disk (" + std::to_string(total) + " sectors)");
  }
  return count;
}

// Copies `count` sectors from `start` into `out` and finishes `out`. This
// thread reads from the library while another writes what was read before.
// What no image stores is handed over as zeros, unread. `*done` counts the
// sectors written so far, also when this throws Failure (a read or write that
// failed, a stop request).
void CopySectors(Disk& disk, uint64_t start, uint64_t count, uint32_t perRequest, RawOutput& out,
                 Progress& progress, uint64_t* done) {
  const uint32_t sectorSize = disk.SectorSize();
  // One buffer holds one full request, so the reads below, cut to perRequest sectors, fit in it.
  BackgroundWriter writer(out, static_cast<size_t>(perRequest) * sectorSize);
  StoredRanges stored(disk, start, count);
  // Sectors handed to the writer, which may be ahead of those written; the failure path therefore
  // asks the writer for its own count.
  uint64_t read = 0;
  try {
    while (read < count) {
      // Checked on each round, so a stop request takes effect between two requests, also in a long
      // row of unstored runs.
      if (InterruptRequested()) throw Failure("interrupted by " + InterruptName());
      // Waiting for a buffer can be cut short by a stop request as well; the null result is then
      // reported in the same way.
      uint8_t* buffer = writer.Next(InterruptRequested);
      if (buffer == nullptr) throw Failure("interrupted by " + InterruptName());
      bool isStored = true;
      // Asks about all that is left, from the current place. With start 100 and count 1000, after
      // a first read of 256 sectors it asks about sector 356 and the 744 sectors from there.
      const uint64_t run = stored.Next(start + read, count - read, &isStored);
      if (!isStored) {
        // Needs no read and no buffer space, so the run is passed on whole, even when it is longer
        // than one request.
        writer.SubmitZeros(static_cast<size_t>(run * sectorSize));
        read += run;
        progress.Update(read * sectorSize);
        continue;
      }
      // A stored run longer than a request is taken in pieces: 600 sectors at 256 a request become
      // 256, 256 and 88, as long as the later calls of stored.Next report the rest as stored.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(run, perRequest));
      disk.Read(start + read, n, buffer);
      writer.Submit(static_cast<size_t>(n) * sectorSize);
      read += n;
      progress.Update(read * sectorSize);
    }
    // Inside the try block, so that a write that fails only at the end also sets *done from the
    // writer's count.
    writer.Finish();
  } catch (const Failure&) {
    // What was read before the failure is still written out.
    try {
      // A second failure here is dropped, so that the caller sees the first one. BytesWritten is
      // read only after this call, and dividing it by the sector size rounds a partly written
      // sector down.
      writer.Finish();
    } catch (const Failure&) {
    }
    *done = writer.BytesWritten() / sectorSize;
    throw;
  }
  *done = count;
  // Reached only when the copy went through. If this throws, *done already equals count.
  out.Finish();
}

// The summary goes to standard error when the image itself went to standard
// output.
void ReportExport(const ExportRequest& request, uint64_t count, uint64_t bytes,
                  bool toStandardOutput) {
  // Standard output then holds the image's bytes, and a line of text among them would damage it.
  std::FILE* report = toStandardOutput ? stderr : stdout;
  std::fprintf(report, "exported %s (%s) from sector %llu to %s\n", SectorCount(count).c_str(),
               FormatBytes(bytes).c_str(), static_cast<unsigned long long>(request.start),
               request.output.c_str());
}

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--start", true, ""},
                                                       {"--count", true, ""},
                                                       {"--sync", false, ""},
                                                       {"--quiet", false, "-q"},
                                                       {"--progress", false, "-p"},
                                                       {"--output", true, ""},
                                                       kForceShareOption});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  ExportRequest request = ReadRequest(parsed);
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  // Comes before the checks and the disk access below, so that their failures too are kept out of
  // the image's stream.
  if (request.output == "-") SendJsonToStandardError();
  RefuseTerminalOutput(request.output);

  const fs::path diskPath = ProbeDisk(request.disk).path;
  // Declared before disk and so destroyed after it: the shared reading lasts as long as the disk
  // is open.
  const auto shared = ShareIfAsked(parsed, "export", request.disk);
  std::unique_ptr<Disk> disk = Disk::OpenManaged(diskPath, request.disk, lumo::Disk::Access::kRead);
  request.start = ParseSectorAmount(request.startText, "--start", disk->SectorSize());
  if (request.countText) {
    request.count = ParseSectorAmount(*request.countText, "--count", disk->SectorSize());
  }
  const uint32_t perRequest = disk->SectorsPerRequest();
  const uint64_t count = SectorsToExport(request, *disk);
  const uint64_t totalBytes = count * disk->SectorSize();

  // Set up only after the range has been checked, so a wrong --start or --count is reported before
  // OUT is touched.
  RawOutput out(request.output, DiskFiles(diskPath), request.disk, request.sync);
  Progress progress(
      "export", totalBytes,
      ChooseProgressStyle(request.quiet, parsed.Has("--progress"), StandardErrorIsTerminal()));
  uint64_t done = 0;
  try {
    CopySectors(*disk, request.start, count, perRequest, out, progress, &done);
  } catch (const Failure& failure) {
    progress.Stop();
    // With standard output there is no file to call incomplete, so the failure goes on unchanged.
    if (out.IsStandardOutput()) throw;
    // The new message keeps the first failure's code and cause. If 300 of 1000 sectors were
    // written, it ends in "is incomplete (300 of 1000 sectors written)".
    throw Failure(std::string(failure.what()) + "; " + request.output + " is incomplete (" +
                      std::to_string(done) + " of " + std::to_string(count) + " sectors written)",
                  failure.code(), failure.cause());
  }
  progress.Finish();
  // Tested before quiet: --quiet drops the text summary but not the JSON object that was asked
  // for.
  if (json) {
    JsonWriter summary;
    summary.BeginObject()
        .Key("path")
        .String(disk->LibraryPath())
        .Key("output")
        .String(out.IsStandardOutput() ? "-"
                                       : PathToUtf8(AbsolutePath(PathFromUtf8(request.output))))
        .Key("bytes")
        .Number(totalBytes)
        .Key("sectors")
        .Number(count)
        .Key("start")
        .Number(request.start)
        .EndObject();
    PrintJson(summary);
  } else if (!request.quiet) {
    ReportExport(request, count, totalBytes, out.IsStandardOutput());
  }
  return kExitSuccess;
}

}  // namespace

const Command kExportCommand = {"export", "write a disk's sectors out as a raw image", kHelp, Run};

}  // namespace lumo_cli
