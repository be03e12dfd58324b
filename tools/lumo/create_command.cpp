/*
 * Handles the create command, which makes a new, empty disk in a bundle folder. The arguments
 * become a CreateRequest, which is checked against the size limit and the free space before the
 * folder is prepared, so a refusal leaves nothing behind. The library then creates the disk while
 * calling back with a percentage, and that callback both moves the progress display and passes on
 * a stop request. On success the disk is opened again and the summary is taken largely from what
 * it reports; on failure the leftovers are listed, not deleted.
 */
#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/rounding.h"
#include "manage/new_disk_plan.h"
#include "manage/system_error_text.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/bundle_folder.h"
#include "tools/lumo/command.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"

namespace lumo_cli {
namespace {

// The figures 2048 and 3989504 are plain text here; they must be kept in step with kAlignment and
// with the message in ReportCreation.
const char kHelp[] =
    "usage: lumo create PATH --size SIZE [--plain] [--split] [--uid GUID] [-p] [-q]\n"
    "                   [--output=json]\n"
    "\n"
    "Creates a new disk in the bundle folder PATH (conventionally ending in\n"
    ".hdd), which must not exist yet or be empty; its parent must exist. The\n"
    "folder receives the inner file of the same name, the image files and\n"
    "DiskDescriptor.xml.\n"
    "\n"
    "  --size SIZE  bytes (as qemu-img takes them), also with B, or with K, M, G\n"
    "               or T (KiB, ...: powers of 1024; KB, GB, ... are refused as\n"
    "               ambiguous), rounded up to whole 512-byte sectors; or sectors\n"
    "               with s (4096s); the disk is then rounded up to a multiple of\n"
    "               2048 sectors (1 MiB); a size the file system has no room for\n"
    "               is refused at once\n"
    "  --plain      write every sector now (plain images); without it the\n"
    "               images are expanding and grow as blocks are written\n"
    "  --split      split the disk into image files of 3989504 sectors\n"
    "               (about 1.9 GiB) each; the last one holds the rest\n"
    "  --uid GUID   the disk's identifier, {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx};\n"
    "               a random one when not given, braces optional\n"
    "  --progress, -p  progress on standard error also when it is no terminal\n"
    "               (on a terminal it is shown anyway, after the first second)\n"
    "  --quiet, -q  no progress on standard error, no summary\n"
    "  --output=json  the summary as one JSON object (path, virtual-size,\n"
    "               sectors, requested-sectors, kind, split), a failure as an\n"
    "               error object\n"
    "\n"
    "Ctrl-C (or SIGTERM, SIGHUP) stops the creation: the image being written\n"
    "is deleted, lumo lists what was left in the folder, and exits with 1.\n";

// In sectors; 2048 of 512 bytes are 1 MiB. Disk sizes are rounded up to a multiple of it.
constexpr uint64_t kAlignment = 2048;

// CreateDisk takes a plain function that receives only a percentage, so the display to update is
// reached through this pointer. It is set only while CreateWithProgress is waiting for the
// library.
Progress* g_progress = nullptr;

// Called by the library during creation; returning 0 cancels and 1 goes on. The percentage is
// shown one lower, so 100 appears as 99 until Finish is called, and 0 is kept apart because the
// unsigned subtraction would wrap.
int32_t OnProgress(uint32_t percent) {
  if (InterruptRequested()) return 0;
  if (g_progress != nullptr) g_progress->UpdatePercent(percent > 0 ? percent - 1 : 0);
  return 1;
}

// Refuses, before anything is made, a size the library would refuse and a
// creation the file system has no room for: a full file system found part
// way would leave a half-made disk behind.
void CheckPlan(const std::string& argument, const CreateRequest& request,
               const lumo::NewDiskPlan& plan) {
  if (!plan.fits) {
    // Builds the words with the article that fits: "a split plain", "a plain", "a split expanding"
    // or "an expanding".
    const std::string kind = std::string(request.split ? "a split " : "") +
                             (request.plain ? (request.split ? "plain" : "a plain")
                                            : (request.split ? "expanding" : "an expanding"));
    throw Failure("--size " + SectorCount(request.sectors) + " is more than " + kind +
                  " disk can hold: at most " + SectorCount(plan.maximumSectors) + " (" +
                  FormatBytes(plan.maximumSectors * kCreateSectorSize) + "); nothing was created");
  }
  const fs::path folder = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  // A folder that is still to be made has no free space to ask for, so its parent is asked.
  const fs::path where = fs::exists(folder, error) ? folder : folder.parent_path();
  const fs::space_info space = fs::space(where, error);
  if (error) return;  // PrepareFolder says what is wrong with the place
  // Applies to expanding disks as well as plain ones; the plan gives the bytes that creating the
  // chosen kind writes.
  if (space.available < plan.bytes) {
    throw Failure("creating " + argument + " writes " + FormatBytes(plan.bytes) + " but " +
                  PathToUtf8(where) + " has only " + FormatBytes(space.available) +
                  " free; nothing was created");
  }
}

// The disk the command line asks for; the inner file is left to fill in.
CreateRequest ReadRequest(const ParsedArguments& parsed) {
  parsed.ExpectOperands({"PATH"});
  if (!parsed.Has("--size")) throw UsageError("missing --size");
  CreateRequest request;
  // The result is in sectors whatever unit was typed: both 1M and 2048s give 2048.
  request.sectors = ParseSizeInSectors(*parsed.Value("--size"), "--size");
  if (request.sectors == 0) throw UsageError("--size must be more than 0");
  // Rounding up to 2048 adds at most 2047, so below this limit the later RoundUp cannot wrap round
  // to a tiny size.
  if (request.sectors > UINT64_MAX - kAlignment) throw UsageError("--size is too large");
  request.plain = parsed.Has("--plain");
  request.split = parsed.Has("--split");
  if (parsed.Has("--uid")) request.uid = ParseUid(*parsed.Value("--uid"));
  return request;
}

// Creates the disk while `progress` shows how far it got; false when the
// library failed or a stop request cancelled, with `*code` the error cell's code.
bool CreateWithProgress(const CreateRequest& request, Progress& progress, int32_t* code) {
  // Set just before the library call and cleared right after it, so the callback cannot reach a
  // display that no longer exists.
  g_progress = &progress;
  const bool created = CreateDisk(request, OnProgress, code);
  g_progress = nullptr;
  return created;
}

// Ends a creation that did not succeed with a Failure that says why and what
// it left. A folder made for nothing goes again; anything else stays and is
// listed.
[[noreturn]] void EndFailedCreation(const fs::path& folder, bool madeFolder,
                                    const fs::path& innerFile, int32_t code) {
  // A stop request takes precedence over the library's code, because a cancelled creation also
  // comes back as a failed one. The code is then replaced by 0.
  const std::string why = InterruptRequested()
                              ? "cancelled by " + InterruptName()
                              : "creating the disk failed: " + lumo::DescribeErrorCode(code);
  const int32_t failed = InterruptRequested() ? 0 : code;
  std::error_code error;
  // The order matters: only a folder made by this run is considered, and only an empty one is
  // removed. A folder that was there before stays even when empty.
  if (madeFolder && fs::is_empty(folder, error) && fs::remove(folder, error)) {
    throw Failure(why + "; nothing was left behind", failed);
  }
  const std::string left = DescribeLeftovers(folder, innerFile);
  // Drops the list's last character, its line end, since the text closes the message.
  throw Failure(why + "\n" + left.substr(0, left.size() - 1), failed);
}

// What was made, as the new disk reports it when opened like any other.
void ReportCreation(const std::string& shown, const CreateRequest& request, const Disk& disk,
                    uint64_t rounded) {
  // Read from the disk, not from the request: with --split, a disk of 2048 sectors fits in one
  // piece and has no split flag, and the summary then says so.
  const bool split = (disk.Info().flags & LUMO_DISK_FLAG_SPLIT) != 0;
  // The cast matches %llu, because uint64_t is a different type on some platforms, such as
  // unsigned long on 64-bit Linux.
  std::printf("created %s: %llu sectors (%s), %s%s\n", shown.c_str(),
              static_cast<unsigned long long>(disk.TotalSectors()),
              FormatBytes(disk.TotalSectors() * disk.SectorSize()).c_str(),
              request.plain ? "plain" : "expanding",
              split           ? ", split"
              : request.split ? ", in one piece (no more than 3989504 sectors)"
                              : "");
  // For 4097 requested sectors the disk has 6144 and this line appears; 4096 is already a multiple
  // and prints nothing more.
  if (rounded != request.sectors) {
    std::printf("the size was rounded up from %s to a multiple of 2048\n",
                SectorCount(request.sectors).c_str());
  }
}

// Size and split state come from the opened disk, the kind from the request. Asking for 3000
// sectors shows as 4096 in "sectors" and 3000 in "requested-sectors".
JsonWriter CreationJson(const CreateRequest& request, const Disk& disk) {
  JsonWriter json;
  json.BeginObject()
      .Key("path")
      .String(disk.LibraryPath())
      .Key("virtual-size")
      .Number(disk.TotalSectors() * disk.SectorSize())
      .Key("sectors")
      .Number(disk.TotalSectors())
      .Key("requested-sectors")
      .Number(request.sectors)
      .Key("kind")
      .String(request.plain ? "plain" : "expanding")
      .Key("split")
      .Bool((disk.Info().flags & LUMO_DISK_FLAG_SPLIT) != 0)
      .EndObject();
  return json;
}

int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--size", true, ""},
                                                       {"--plain", false, ""},
                                                       {"--split", false, ""},
                                                       {"--uid", true, ""},
                                                       {"--quiet", false, "-q"},
                                                       {"--progress", false, "-p"},
                                                       {"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  CreateRequest request = ReadRequest(parsed);
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const bool quiet = parsed.Has("--quiet");

  const std::string& shown = parsed.Operands()[0];
  // Must run before PrepareFolder, since its refusals say that nothing was created.
  CheckPlan(shown, request, lumo::PlanNewDisk(request.sectors, request.plain, request.split));
  bool madeFolder = false;
  const fs::path folder = PrepareFolder(shown, &madeFolder);
  // The inner file takes the folder's name, so the folder must be prepared and its full path known
  // first.
  request.innerFile = folder / folder.filename();
  const uint64_t rounded = lumo::RoundUp(request.sectors, kAlignment);

  // The total is in bytes of the rounded disk: 3000 sectors count as 4096, or 2097152 bytes. The
  // callback's percentages are measured against it.
  Progress progress("create", rounded * kCreateSectorSize,
                    ChooseProgressStyle(quiet, parsed.Has("--progress"), StandardErrorIsTerminal()),
                    stderr, request.plain);
  int32_t code = 0;
  if (!CreateWithProgress(request, progress, &code)) {
    // Closes the display first, so that the failure text does not run into a half-drawn progress
    // line.
    progress.Stop();
    EndFailedCreation(folder, madeFolder, request.innerFile, code);
  }
  progress.Finish();

  // The finished disk is opened through its inner file even under --quiet, so creation ends with
  // the new disk having been read once.
  std::unique_ptr<Disk> disk = Disk::Open(request.innerFile, shown);
  if (json) {
    PrintJson(CreationJson(request, *disk));
  } else if (!quiet) {
    ReportCreation(shown, request, *disk, rounded);
  }
  return kExitSuccess;
}

}  // namespace

const Command kCreateCommand = {"create", "create a new disk, expanding or plain, whole or split",
                                kHelp, Run};

}  // namespace lumo_cli
