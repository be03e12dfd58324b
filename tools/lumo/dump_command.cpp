/*
 * Prints a range of a disk's sectors as a hex dump on standard output. Run parses the whole
 * command line before it opens the disk, then checks the range against the disk's size, so a bad
 * request prints no dump lines. The sectors then pass, at most one library request at a time, from
 * Disk::Read through one reused buffer into a single HexDumper, which is finished after the last
 * piece.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/hex_dump.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo dump PATH SECTOR [COUNT] [-U]\n"
    "\n"
    "Prints COUNT sectors (1 unless given) from SECTOR on as hexadecimal and\n"
    "text, 16 bytes a line, each line led by its byte offset on the disk.\n"
    "A run of lines equal to the one before is shown as a single \"*\".\n"
    "\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n";

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {kForceShareOption});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"PATH", "SECTOR", "COUNT"}, 1);
  const std::vector<std::string>& operands = parsed.Operands();
  const uint64_t first = ParseUnsigned(operands[1], "SECTOR");
  const uint64_t count = operands.size() > 2 ? ParseUnsigned(operands[2], "COUNT") : 1;
  if (count == 0) throw UsageError("COUNT must be at least 1");

  const fs::path path = ProbeDisk(operands[0]).path;
  // Held until Run returns, and declared before disk so that it is destroyed after it.
  const auto shared = ShareIfAsked(parsed, "dump", operands[0]);
  std::unique_ptr<Disk> disk = Disk::OpenManaged(path, operands[0], lumo::Disk::Access::kRead);
  const uint64_t total = disk->TotalSectors();
  // Compared by subtraction, so a huge COUNT cannot wrap around: on 1000 sectors, first 990 with
  // count 20 is refused because 20 > 10.
  if (first >= total || count > total - first) {
    throw Failure("sectors " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                  " lie beyond the end of the disk (" + std::to_string(total) + " sectors)");
  }
  const uint32_t perRequest = disk->SectorsPerRequest();
  const uint32_t sectorSize = disk->SectorSize();
  std::vector<uint8_t> buffer(static_cast<size_t>(perRequest) * sectorSize);
  HexDumper dumper(std::cout, first * sectorSize);
  for (uint64_t done = 0; done < count;) {
    // COUNT 300 at 128 sectors a request is read as 128, 128 and 44.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, perRequest));
    disk->Read(first + done, n, buffer.data());
    dumper.Feed(buffer.data(), static_cast<size_t>(n) * sectorSize);
    done += n;
  }
  dumper.Finish();
  std::cout.flush();
  // A stream keeps a write error to itself until asked; the flush before this brings out errors of
  // text still buffered.
  if (!std::cout) throw Failure("writing to standard output failed");
  return kExitSuccess;
}

}  // namespace

const Command kDumpCommand = {"dump", "print sectors as hexadecimal and text", kHelp, Run};

}  // namespace lumo_cli
