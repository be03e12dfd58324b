#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/raw_output.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo export PATH OUT [--start SECTOR] [--count COUNT] [--quiet]\n"
    "\n"
    "Writes the disk's sectors as a raw image to OUT, a file (created, or\n"
    "emptied first) or \"-\" for standard output. In a regular file, runs of\n"
    "zeros are left as holes, so an expanding disk stays small.\n"
    "\n"
    "  --start SECTOR  the first sector to export (0 unless given)\n"
    "  --count COUNT   how many sectors (up to the end of the disk unless given)\n"
    "  --quiet         no progress on standard error, no summary\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(
      args, {{"--start", true, ""}, {"--count", true, ""}, {"--quiet", false, "-q"}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH", "OUT"});
  const std::string& shown = parsed.Operands()[0];
  const std::string& outName = parsed.Operands()[1];
  const uint64_t start = parsed.Has("--start") ? ParseUnsigned(*parsed.Value("--start"), "--start") : 0;
  const bool countGiven = parsed.Has("--count");
  const uint64_t countAsked = countGiven ? ParseUnsigned(*parsed.Value("--count"), "--count") : 0;
  if (outName == "-" && IsTerminal(stdout)) {
    throw UsageError("standard output is a terminal; name a file or redirect the output");
  }
  const bool quiet = parsed.Has("--quiet");

  std::unique_ptr<Disk> disk = Disk::Open(ResolveDiskPath(shown), shown);
  const uint32_t perRequest = disk->SectorsPerRequest();
  const uint64_t total = disk->TotalSectors();
  if (start > total) {
    throw Failure("--start " + std::to_string(start) + " lies beyond the end of the disk (" +
                  std::to_string(total) + " sectors)");
  }
  const uint64_t count = countGiven ? countAsked : total - start;
  if (count > total - start) {
    throw Failure("--count " + std::to_string(count) + " from sector " + std::to_string(start) +
                  " runs past the end of the disk (" + std::to_string(total) + " sectors)");
  }

  const uint32_t sectorSize = disk->SectorSize();
  const uint64_t totalBytes = count * sectorSize;
  RawOutput out(outName);
  std::vector<uint8_t> buffer(static_cast<size_t>(perRequest) * sectorSize);
  Progress progress("export", totalBytes, ChooseProgressStyle(quiet, StandardErrorIsTerminal()));
  uint64_t done = 0;
  try {
    while (done < count) {
      if (InterruptRequested()) throw Failure("interrupted by Ctrl-C");
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, perRequest));
      disk->Read(start + done, n, buffer.data());
      out.Write(buffer.data(), static_cast<size_t>(n) * sectorSize);
      done += n;
      progress.Update(done * sectorSize);
    }
    out.Finish();
  } catch (const Failure& failure) {
    progress.Stop();
    if (out.IsStandardOutput()) throw;
    throw Failure(std::string(failure.what()) + "; " + outName + " is incomplete (" +
                  std::to_string(done) + " of " + std::to_string(count) + " sectors written)");
  }
  progress.Finish();
  if (!quiet) {
    std::FILE* report = out.IsStandardOutput() ? stderr : stdout;
    std::fprintf(report, "exported %s (%s) from sector %llu to %s\n",
                 SectorCount(count).c_str(), FormatBytes(totalBytes).c_str(),
                 static_cast<unsigned long long>(start), outName.c_str());
  }
  return kExitSuccess;
}

}  // namespace

const Command kExportCommand = {"export", "write a disk's sectors out as a raw image", kHelp, Run};

}  // namespace lumo_cli
