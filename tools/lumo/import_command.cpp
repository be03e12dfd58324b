#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/rounding.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/background_reader.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_files.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/raw_input.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo import PATH IN [--at SECTOR] [--raw] [-p] [-q] [--output=json]\n"
    "\n"
    "Writes the raw image IN, a file or \"-\" for standard input, into the\n"
    "disk from sector SECTOR on (0 unless given). When IN does not end on a\n"
    "whole sector, its last sector is filled up with zeros. An input file\n"
    "that does not fit the disk is refused before anything is written, as is\n"
    "a disk that takes no writes (in use, an older snapshot, no permission).\n"
    "\n"
    "  --at SECTOR  the disk sector that receives IN's first byte (also with s),\n"
    "               or bytes with B, K, M, G or T (1M): a whole number of sectors\n"
    "  --raw        PATH is a raw disk: needed to write into a plain file that\n"
    "               lies in no bundle and is not named .hds\n"
    "  --progress, -p  progress on standard error also when it is no terminal\n"
    "  --quiet, -q  no progress on standard error, no summary\n"
    "  --output=json  the summary as one JSON object (path, input, bytes,\n"
    "               sectors, at, padded), a failure as an error object\n";

// What the command line asks for.
struct ImportRequest {
  std::string disk;          // as the user named it
  std::string input;         // a file, or "-"
  std::string atText = "0";  // converted once the disk's sector size is known
  uint64_t at = 0;
  bool quiet = false;
  bool raw = false;
};

// What reached the disk.
struct ImportTally {
  uint64_t sectors = 0;
  uint64_t bytes = 0;
  bool padded = false;  // the last sector was filled up with zeros
  // The sectors of a write request that failed: the library may have stored
  // part of them before it stopped.
  uint64_t failedSectors = 0;
};

ImportRequest ReadRequest(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"PATH", "IN"});
  ImportRequest request;
  request.disk = parsed.Operands()[0];
  request.input = parsed.Operands()[1];
  if (parsed.Has("--at")) request.atText = *parsed.Value("--at");
  ParseSectorAmount(request.atText, "--at", 1);  // its form, before anything is opened
  request.quiet = parsed.Has("--quiet");
  request.raw = parsed.Has("--raw");
  return request;
}

// Throws UsageError when standard input is a terminal: nobody types a disk
// image.
void RefuseTerminalInput(const std::string& input) {
  if (input == "-" && IsTerminal(stdin)) {
    throw UsageError("standard input is a terminal; name a file or pipe a raw image in");
  }
}

// The sectors from `at` to the end of the disk. Throws Failure when `at` lies
// beyond the end, or when an input of known length would not fit.
uint64_t RoomFor(const RawInput& in, const Disk& disk, uint64_t at) {
  const uint64_t total = disk.TotalSectors();
  if (at > total) {
    throw Failure("--at " + std::to_string(at) + " lies beyond the end of the disk (" +
                  SectorCount(total) + ")");
  }
  const uint64_t room = total - at;
  if (in.KnownSize()) {
    const uint64_t needed = lumo::DivRoundUp(*in.KnownSize(), disk.SectorSize());
    if (needed > room) {
      throw Failure(in.Shown() + " needs " + SectorCount(needed) + " but the disk has only " +
                    SectorCount(room) + " from sector " + std::to_string(at) +
                    "; nothing was written");
    }
  }
  return room;
}

// Copies `in` into the disk from `at`, a request at a time, until the input
// ends. Another thread reads the input ahead while this one writes to the
// library. `tally` counts what was written so far, also when this throws
// Failure (a read or write that failed, an input longer than `room`, a stop
// request).
void CopyInput(RawInput& in, Disk& disk, uint64_t at, uint64_t room, uint32_t perRequest,
               Progress& progress, ImportTally* tally) {
  const uint32_t sectorSize = disk.SectorSize();
  BackgroundReader reader(in, static_cast<size_t>(perRequest) * sectorSize);
  // A producer stopped by the same request ends its output early: the end
  // of the input then is no success.
  const auto stopIfAsked = [] {
    if (InterruptRequested()) throw Failure("interrupted by " + InterruptName());
  };
  for (;;) {
    stopIfAsked();
    BackgroundReader::Piece piece;
    if (!reader.Next(&piece, InterruptRequested))
      throw Failure("interrupted by " + InterruptName());
    const size_t got = piece.size;
    if (got == 0) return stopIfAsked();
    const uint64_t n = lumo::DivRoundUp(got, sectorSize);
    if (got % sectorSize != 0) {
      std::memset(piece.data + got, 0, static_cast<size_t>(n * sectorSize - got));
      tally->padded = true;
    }
    if (n > room - tally->sectors) {
      throw Failure(in.Shown() + " is longer than the disk has room for from sector " +
                    std::to_string(at));
    }
    tally->failedSectors = n;
    disk.Write(at + tally->sectors, static_cast<uint32_t>(n), piece.data);
    tally->failedSectors = 0;
    tally->sectors += n;
    tally->bytes += got;
    reader.Done();
    progress.Update(tally->bytes);
    if (piece.last) return stopIfAsked();
  }
}

// Ends an import that stopped part way with a Failure that says why, what was
// written, and whether closing failed too. What was written stays; closing
// writes the images' tables back so that it is kept.
[[noreturn]] void EndStoppedImport(const Failure& failure, Disk& disk, const ImportTally& tally,
                                   uint64_t at, const fs::path& diskPath) {
  std::string message = failure.what();
  if (tally.failedSectors != 0) {
    // A write that failed for want of room says nothing of it itself.
    std::error_code error;
    const fs::space_info space = fs::space(diskPath.parent_path(), error);
    const uint64_t wanted = tally.failedSectors * disk.SectorSize();
    if (!error && space.available < wanted) {
      message += "; the file system that holds " + PathToUtf8(diskPath.parent_path()) +
                 " is full (" + FormatBytes(space.available) + " free, the write needed " +
                 FormatBytes(wanted) + ")";
    }
  }
  if (tally.sectors == 0 && tally.failedSectors == 0) message += "; nothing was written";
  if (tally.sectors != 0) {
    message +=
        "; " + SectorCount(tally.sectors) + " from sector " + std::to_string(at) + " were written";
  }
  if (tally.failedSectors != 0) {
    const uint64_t first = at + tally.sectors;
    message += "; sectors " + std::to_string(first) + " to " +
               std::to_string(first + tally.failedSectors - 1) + " may be partly written";
  }
  try {
    disk.Close();
  } catch (const Failure& closing) {
    message += std::string("; ") + closing.what();
  }
  if (tally.failedSectors != 0) {
    message += "; \"lumo check --repair\" gives back space the failed write may have left";
  }
  throw Failure(message, failure.code(), failure.cause());
}

void ReportImport(const ImportRequest& request, const ImportTally& tally) {
  std::printf("imported %llu bytes (%s) into %s at sector %llu%s\n",
              static_cast<unsigned long long>(tally.bytes), SectorCount(tally.sectors).c_str(),
              request.disk.c_str(), static_cast<unsigned long long>(request.at),
              tally.padded ? ", the last sector filled up with zeros" : "");
}

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--at", true, ""},
                                                       {"--raw", false, ""},
                                                       {"--quiet", false, "-q"},
                                                       {"--progress", false, "-p"},
                                                       {"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  ImportRequest request = ReadRequest(parsed);
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  RefuseTerminalInput(request.input);

  const NamedDisk named = ProbeDisk(request.disk, request.raw);
  if (request.input != "-") {
    std::string problem;
    const lumo::FileProbe input =
        ProbePath(AbsolutePath(PathFromUtf8(request.input)), request.input);
    if (!lumo::CheckImportOperands(named.probe, input, &problem)) throw Failure(problem);
  }
  RequireWritable(named);
  const fs::path& diskPath = named.path;
  RawInput in(request.input, DiskFiles(diskPath), request.disk);
  std::unique_ptr<Disk> disk =
      Disk::OpenManaged(diskPath, request.disk, lumo::Disk::Access::kWrite);
  const lumo::WriteVerdict access = disk->Managed()->WriteAccess();
  if (!access.writable) {
    throw Failure("cannot write into " + request.disk + ": " + access.message +
                  "; nothing was written");
  }
  request.at = ParseSectorAmount(request.atText, "--at", disk->SectorSize());
  const uint32_t perRequest = disk->SectorsPerRequest();
  const uint64_t room = RoomFor(in, *disk, request.at);

  // Without a known length there is no share to show: bytes and rate instead.
  Progress progress(
      "import", in.KnownSize().value_or(Progress::kUnknownTotal),
      ChooseProgressStyle(request.quiet, parsed.Has("--progress"), StandardErrorIsTerminal()));
  ImportTally tally;
  try {
    CopyInput(in, *disk, request.at, room, perRequest, progress, &tally);
  } catch (const Failure& failure) {
    progress.Stop();
    EndStoppedImport(failure, *disk, tally, request.at, diskPath);
  }
  disk->Close();
  progress.Finish();
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("path")
        .String(disk->LibraryPath())
        .Key("input")
        .String(request.input == "-" ? "-" : PathToUtf8(AbsolutePath(PathFromUtf8(request.input))))
        .Key("bytes")
        .Number(tally.bytes)
        .Key("sectors")
        .Number(tally.sectors)
        .Key("at")
        .Number(request.at)
        .Key("padded")
        .Bool(tally.padded)
        .EndObject();
    PrintJson(out);
  } else if (!request.quiet) {
    ReportImport(request, tally);
  }
  return kExitSuccess;
}

}  // namespace

const Command kImportCommand = {"import", "write a raw image into a disk", kHelp, Run};

}  // namespace lumo_cli
