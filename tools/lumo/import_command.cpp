#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/raw_input.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo import PATH IN [--at SECTOR] [--quiet]\n"
    "\n"
    "Writes the raw image IN, a file or \"-\" for standard input, into the\n"
    "disk from sector SECTOR on (0 unless given). When IN does not end on a\n"
    "whole sector, its last sector is filled up with zeros. An input file\n"
    "that does not fit the disk is refused before anything is written.\n"
    "\n"
    "  --at SECTOR  the disk sector that receives IN's first byte\n"
    "  --quiet      no progress on standard error, no summary\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed =
      ParseArguments(args, {{"--at", true, ""}, {"--quiet", false, "-q"}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH", "IN"});
  const std::string& shown = parsed.Operands()[0];
  const uint64_t at = parsed.Has("--at") ? ParseUnsigned(*parsed.Value("--at"), "--at") : 0;
  const bool quiet = parsed.Has("--quiet");
  if (parsed.Operands()[1] == "-" && IsTerminal(stdin)) {
    throw UsageError("standard input is a terminal; name a file or pipe a raw image in");
  }

  RawInput in(parsed.Operands()[1]);
  std::unique_ptr<Disk> disk = Disk::Open(ResolveDiskPath(shown), shown);
  const uint32_t perRequest = disk->SectorsPerRequest();
  const uint64_t total = disk->TotalSectors();
  const uint32_t sectorSize = disk->SectorSize();
  if (at > total) {
    throw Failure("--at " + std::to_string(at) + " lies beyond the end of the disk (" +
                  SectorCount(total) + ")");
  }
  const uint64_t room = total - at;
  if (in.KnownSize()) {
    const uint64_t needed = (*in.KnownSize() + sectorSize - 1) / sectorSize;
    if (needed > room) {
      throw Failure(in.Shown() + " needs " + SectorCount(needed) + " but the disk has only " +
                    SectorCount(room) + " from sector " + std::to_string(at) + "; nothing was written");
    }
  }

  std::vector<uint8_t> buffer(static_cast<size_t>(perRequest) * sectorSize);
  // Without a known length there is no percentage to show.
  Progress progress("import", in.KnownSize().value_or(0),
                    in.KnownSize() ? ChooseProgressStyle(quiet, StandardErrorIsTerminal())
                                   : ProgressStyle::kNone);
  uint64_t written = 0;  // sectors
  uint64_t bytes = 0;
  bool padded = false;
  try {
    for (;;) {
      if (InterruptRequested()) throw Failure("interrupted by Ctrl-C");
      const size_t got = in.Read(buffer.data(), buffer.size());
      if (got == 0) break;
      const uint64_t n = (got + sectorSize - 1) / sectorSize;
      if (got % sectorSize != 0) {
        std::memset(buffer.data() + got, 0, static_cast<size_t>(n * sectorSize - got));
        padded = true;
      }
      if (n > room - written) {
        throw Failure(in.Shown() + " is longer than the disk has room for from sector " +
                      std::to_string(at));
      }
      disk->Write(at + written, static_cast<uint32_t>(n), buffer.data());
      written += n;
      bytes += got;
      progress.Update(bytes);
      if (got < buffer.size()) break;
    }
  } catch (const Failure& failure) {
    progress.Stop();
    std::string message = failure.what();
    message += written == 0 ? std::string("; nothing was written")
                            : "; " + SectorCount(written) + " from sector " + std::to_string(at) +
                                  " were written";
    // What was written stays; closing writes the images' tables back so that
    // it is kept.
    try {
      disk->Close();
    } catch (const Failure& closing) {
      message += std::string("; ") + closing.what();
    }
    throw Failure(message);
  }
  disk->Close();
  progress.Finish();
  if (!quiet) {
    std::printf("imported %llu bytes (%s) into %s at sector %llu%s\n",
                static_cast<unsigned long long>(bytes), SectorCount(written).c_str(), shown.c_str(),
                static_cast<unsigned long long>(at),
                padded ? ", the last sector filled up with zeros" : "");
  }
  return kExitSuccess;
}

}  // namespace

const Command kImportCommand = {"import", "write a raw image into a disk", kHelp, Run};

}  // namespace lumo_cli
