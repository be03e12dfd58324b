/*
 * Handles the convert command along two main routes. With -O, a disk lumo can open is exported to
 * a file of another format through qemu-img, either flattened or as a qcow2 backing chain.
 * Otherwise a new disk is made in the folder DST by lumo::ConvertToNewDisk, which reads a disk or
 * raw image itself, or has a fill callback bring in a foreign image through qemu-img. Arguments
 * and source are checked before the destination folder is prepared, so a refused command creates
 * nothing; a conversion that fails after that has its output removed before the failure is thrown.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/rounding.h"
#include "manage/disk.h"
#include "manage/new_disk_plan.h"
#include "manage/system_error_text.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/bundle_folder.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/foreign_convert.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/progress.h"
#include "tools/lumo/qemu_img.h"
#include "tools/lumo/sizes.h"
#include "tools/lumo/system.h"
#include "tools/lumo/uid_text.h"
#include "tools/lumo/utf_text.h"

namespace lumo_cli {
namespace {

// The completion test scans the help output for options, so one added here must also be in the
// bash completion and in lumo.1. A dash after a blank, bracket or comma is taken as the start of
// an option.
const char kHelp[] =
    "usage: lumo convert SRC DST [--plain] [--split] [--snapshot GUID] [--raw] [-p] [-q]\n"
    "                    [--output=json]\n"
    "       lumo convert SRC DST --from FMT [--plain] [--split] [-p] [-q] [--output=json]\n"
    "       lumo convert SRC DST -O FMT [--snapshot GUID] [--keep-snapshots] [-p] [-q]\n"
    "                    [--output=json]\n"
    "\n"
    "Copies a disk's content into a new disk in the bundle folder DST, which\n"
    "must not exist yet or be empty, with one image per storage. SRC is any\n"
    "disk lumo opens (a bundle folder, a file in it, a lone image), read at\n"
    "the snapshot it opens at; or a raw image file with --raw. Zero blocks\n"
    "stay unallocated in an expanding copy. SRC is only read.\n"
    "\n"
    "  --plain          plain images (every sector written); expanding without it\n"
    "  --split          image files of 3989504 sectors (about 1.9 GiB) each\n"
    "  --snapshot GUID  copy that snapshot of SRC instead (braces optional)\n"
    "  --raw            SRC is a raw image; a last partial sector reads as zeros\n"
    "  --progress, -p   progress on standard error also when it is no terminal\n"
    "  --quiet, -q      no progress on standard error, no summary\n"
    "  --output=json    the summary as one JSON object (source, path,\n"
    "                   virtual-size, sectors, source-sectors, kind, split,\n"
    "                   data-bytes), a failure as an error object\n"
    "\n"
    "The new disk's size is SRC's rounded up to a multiple of 2048 sectors.\n"
    "Ctrl-C stops the copy; the incomplete copy is removed and lumo exits\n"
    "with 1. A copy cut short otherwise is named unfinished by \"lumo check\"\n"
    "(exit 2), and its repair removes it.\n"
    "\n"
    "Other formats (qcow2, vmdk, vdi, vhdx, vpc, raw) go through qemu-img\n"
    "(5.0 or newer; Linux only), which lumo runs against its own NBD server\n"
    "(nbdkit with lumo's plugin) on a private unix socket:\n"
    "  --from FMT       SRC is an image of FMT (found by its header without it)\n"
    "                   copied into the new disk DST; holes and zeros stay\n"
    "                   unallocated; --from parallels reads a lone image in lumo\n"
    "  -O FMT           DST is a new image file of FMT holding the disk SRC\n"
    "                   as it reads (at --snapshot GUID when given), flattened\n"
    "  --keep-snapshots with -O qcow2: the snapshot chain as a qcow2 backing\n"
    "                   chain: DST holds the newest level, each level below is\n"
    "                   NAME.GUID.qcow2 beside it, holding its change against\n"
    "                   its parent and naming the parent's file as its backing\n"
    "Progress is qemu-img's. Ctrl-C stops both programs; what was begun is\n"
    "removed, and the message names anything that could not be.\n";

// The largest disk that stays in one image file, in sectors of 512 bytes. It is 1948 times 2048,
// so a rounded size can hit it exactly: 3989504 sectors stay whole and the next size, 3991552, is
// split.
constexpr uint64_t kPieceSectors = 3989504;
constexpr char kOnePiece[] = ", in one piece (no more than 3989504 sectors)";

// The raw image `argument` names; the copy opens it by name.
fs::path RawSourcePath(const std::string& argument) {
  if (argument == "-") {
    throw Failure(
        "standard input cannot be converted here: --raw reads a file; save it to a "
        "file first, or \"lumo import\" it into a disk made by \"lumo create\"");
  }
  fs::path path = AbsolutePath(PathFromUtf8(argument));
  std::error_code error;
  // Follows symbolic links, so a link to a regular file is accepted. The checks below go from
  // missing to folder to the rest, such as pipes and devices, so that the message fits the case.
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw Failure(argument + ": no such file");
  if (fs::is_directory(status)) {
    throw Failure(argument +
                  " is a folder, not a raw image; without --raw, convert reads it as "
                  "a disk");
  }
  if (!fs::is_regular_file(status)) throw Failure(argument + " is not a regular file");
  return path;
}

// Removes what a conversion that did not finish made in the folder: all of
// it, since the folder was new or empty. The message says what became of it.
std::string RemoveIncompleteCopy(const fs::path& folder, bool madeFolder, const fs::path& inner) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    // The error code overload does not throw when an entry cannot be removed, so the loop goes on
    // to the others and the reason for the failed conversion can still be reported.
    fs::remove_all(entry.path(), error);
  }
  if (madeFolder) fs::remove(folder, error);
  // Success depends on how the folder began: one made by this run has to be gone, one that was
  // there before only has to be empty again. The result is read from the file system instead of
  // from the error codes above.
  const bool gone = madeFolder ? !fs::exists(folder, error) : fs::is_empty(folder, error);
  if (gone) return "the incomplete copy was removed";
  const std::string left = DescribeLeftovers(folder, inner);
  // Cuts the last character, the line end of the list, because the text ends a message. On an
  // empty list size() - 1 wraps to the largest value and substr still returns an empty string.
  return "the incomplete copy could not be removed whole\n" + left.substr(0, left.size() - 1);
}

// The sectors of the source, whose every one a plain copy writes.
uint64_t SourceSectors(const lumo::ConvertRequest& request) {
  if (request.fill) return request.fillSectors;
  if (request.raw) {
    std::error_code error;
    const fs::path source = PathFromUtf8(LumoPathToUtf8(request.source.c_str()));
    const uintmax_t bytes = fs::file_size(source, error);
    // A partial last sector counts as a whole one, as the help says of --raw: 1000 bytes make 2
    // sectors. A size that cannot be read gives 0, which the caller takes as unknown.
    return error ? 0 : lumo::DivRoundUp(static_cast<uint64_t>(bytes), uint64_t{512});
  }
  std::unique_ptr<lumo::Disk> disk;
  if (!lumo::Disk::Open(request.source.c_str(), lumo::Disk::Access::kRead, &disk).ok()) return 0;
  return disk->TotalSectors();
}

// A plain copy is refused up front when the file system cannot hold it.
void CheckRoomForPlainCopy(const lumo::ConvertRequest& request, const std::string& destination) {
  // Measured at the size the new disk will have: 5000 source sectors become 6144. A count of 0
  // stays 0 when rounded, so the mark for an unknown size survives.
  const uint64_t sectors = lumo::RoundUp(SourceSectors(request), uint64_t{2048});
  if (sectors == 0) return;  // the conversion says what is wrong with the source
  const fs::path folder = AbsolutePath(PathFromUtf8(destination));
  std::error_code error;
  // The destination folder may not exist yet; the free space is then asked of its parent, where it
  // would be made.
  const fs::path where = fs::exists(folder, error) ? folder : folder.parent_path();
  const fs::space_info space = fs::space(where, error);
  // Free space that cannot be read is no reason to refuse; the copy goes on.
  if (error) return;
  const uint64_t needed = lumo::PlanNewDisk(sectors, true, request.split).bytes;
  if (space.available < needed) {
    throw Failure("a plain copy writes " + FormatBytes(needed) + " but " + PathToUtf8(where) +
                  " has only " + FormatBytes(space.available) + " free; nothing was created");
  }
}

// The format of another program that SRC is read as, or empty for a source
// lumo reads itself (--raw, --from parallels, a disk).
std::string ForeignSourceFormat(const ParsedArguments& parsed, const std::string& source,
                                bool* raw) {
  // An explicit --from wins over the header, which is not read in that case. "parallels" yields an
  // empty format, so the source goes to lumo's own reader.
  if (parsed.Has("--from")) {
    std::string format = *parsed.Value("--from");
    if (format == "parallels") return "";
    if (!IsQemuFormat(format)) {
      throw UsageError("--from takes one of " + std::string(QemuFormatList()) + ", parallels");
    }
    // --from raw goes through qemu-img too, which skips a sparse file's
    // holes; --raw reads every byte in lumo.
    if (*raw) throw UsageError("--raw and --from " + format + " cannot both be given");
    return format;
  }
  // With --raw the header is not looked at: a file that starts like a qcow2 image is still copied
  // byte for byte.
  if (*raw || source == "-") return "";
  const lumo::FileProbe probe = ProbePath(AbsolutePath(PathFromUtf8(source)), source);
  // A foreign format outside qemu-img's list gives an empty result too, and Run then hands the
  // source to ProbeDisk like a disk.
  if (probe.kind == lumo::FileKind::kForeign && IsQemuFormat(probe.format)) return probe.format;
  return "";
}

// Reduces the progress style to yes or no, which is what the functions that run qemu-img take.
bool ProgressShown(const ParsedArguments& parsed) {
  return ChooseProgressStyle(parsed.Has("--quiet"), parsed.Has("--progress"),
                             StandardErrorIsTerminal()) != ProgressStyle::kNone;
}

// SRC, a disk, written as a file of another format with qemu-img.
int ConvertOut(const ParsedArguments& parsed) {
  // These options shape a new disk or say how to read a source that is no disk. They are refused
  // instead of ignored, so the user does not believe they took effect.
  for (const char* option : {"--plain", "--split", "--raw", "--from"}) {
    if (parsed.Has(option)) {
      throw UsageError(std::string(option) +
                       " is for a new disk; -O writes an image file of "
                       "another format");
    }
  }
  const std::string format = *parsed.Value("--to");
  if (!IsQemuFormat(format)) {
    throw UsageError("-O takes one of " + std::string(QemuFormatList()) +
                     "; without -O, convert makes a new disk");
  }
  const bool keep = parsed.Has("--keep-snapshots");
  if (keep && format != "qcow2") {
    throw UsageError("--keep-snapshots needs -O qcow2: only its images have backing files");
  }
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& source = parsed.Operands()[0];
  const std::string& shown = parsed.Operands()[1];
  if (shown == "-") throw UsageError("-O writes a file; standard output cannot be one");
  const NamedDisk disk = ProbeDisk(source);
  const fs::path destination = AbsolutePath(PathFromUtf8(shown));
  std::error_code error;
  // Looks at the link itself instead of its target, so a symbolic link pointing nowhere also
  // counts as existing and nothing is written through it.
  if (fs::exists(fs::symlink_status(destination, error))) {
    throw Failure(shown + " exists already; give a new file");
  }
  const QemuImg qemu = QemuImg::Find();

  // The level that is read: the one asked for, or the one the disk opens at.
  const std::vector<ChainLevel> levels = ReadChainLevels(disk.path);
  // Stays empty when no level is marked as opened; --keep-snapshots then falls through to the
  // single flattened file below.
  std::string top;
  if (parsed.Has("--snapshot")) {
    // The search below compares text, so the argument is first brought into the form GuidText
    // gives, with or without braces on the command line.
    top = GuidText(*parsed.Value("--snapshot"), "--snapshot");
    bool found = false;
    for (const ChainLevel& level : levels) found = found || level.guid == top;
    if (!found) throw Failure(source + " has no snapshot " + top);
  } else {
    for (const ChainLevel& level : levels) {
      if (level.opened) top = level.guid;
    }
  }
  const bool progress = ProgressShown(parsed);
  std::vector<fs::path> files;
  // The chain is cut at `top`, so with --snapshot the levels newer than that snapshot are left out
  // of the export.
  if (keep && !top.empty()) {
    files = ExportChainToQcow2(qemu, ChainUpTo(levels, top), destination, progress);
  } else {
    ForeignExport request;
    request.disk = disk.path;
    for (const ChainLevel& level : levels) {
      // The request carries a path and no snapshot identifier, so a snapshot is chosen by passing
      // the first image file of its level in place of the disk's path.
      if (parsed.Has("--snapshot") && level.guid == top && !level.images.empty()) {
        request.disk = PathFromUtf8(level.images[0].file);
      }
    }
    request.destination = destination;
    request.format = format;
    request.progress = progress;
    ExportToForeign(qemu, request);
    files.push_back(destination);
  }
  // The size reported is read back from the file just written, not taken from the source. On both
  // routes DST itself is the file to ask, since in a chain it holds the newest level.
  const uint64_t bytes = qemu.VirtualSize(destination, format);
  if (json) {
    JsonWriter out;
    out.BeginObject()
        .Key("source")
        .String(PathToUtf8(AbsolutePath(PathFromUtf8(source))))
        .Key("path")
        .String(PathToUtf8(destination))
        .Key("format")
        .String(format)
        .Key("virtual-size")
        .Number(bytes)
        .Key("files")
        .BeginArray();
    for (const fs::path& file : files) out.String(PathToUtf8(file));
    out.EndArray().EndObject();
    PrintJson(out);
  } else if (!parsed.Has("--quiet")) {
    std::printf("converted %s to %s (%s): %s", source.c_str(), shown.c_str(), format.c_str(),
                FormatBytes(bytes).c_str());
    // Only a chain has more than one file. The levels lie beside DST, so their bare names are
    // enough here, while the JSON form gives full paths.
    if (files.size() > 1) {
      std::printf(", %zu levels in a backing chain:", files.size());
      for (const fs::path& file : files) std::printf(" %s", PathToUtf8(file.filename()).c_str());
    }
    std::printf("\n");
  }
  return kExitSuccess;
}

int Run(const Arguments& args) {
  // An entry holds the long name, whether a value follows, and the short form. -O is the short
  // form of --to, so the code asks for "--to" although the help shows -O.
  const ParsedArguments parsed = ParseArguments(args, {{"--plain", false, ""},
                                                       {"--split", false, ""},
                                                       {"--snapshot", true, ""},
                                                       {"--raw", false, ""},
                                                       {"--quiet", false, "-q"},
                                                       {"--progress", false, "-p"},
                                                       {"--output", true, ""},
                                                       {"--from", true, ""},
                                                       {"--to", true, "-O"},
                                                       {"--keep-snapshots", false, ""}});
  // Comes before the operands are checked, so that --help works without SRC and DST.
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  parsed.ExpectOperands({"SRC", "DST"});
  // Exporting has its own rules for options and operands, so it branches off before the checks
  // below, which are for a new disk.
  if (parsed.Has("--to")) return ConvertOut(parsed);
  if (parsed.Has("--keep-snapshots")) throw UsageError("--keep-snapshots needs -O qcow2");
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  const std::string& source = parsed.Operands()[0];
  const std::string& destination = parsed.Operands()[1];
  lumo::ConvertRequest request;
  request.raw = parsed.Has("--raw");
  // Decided before the snapshot and path checks, because which of them apply depends on whether
  // lumo or qemu-img reads the source.
  const std::string foreign = ForeignSourceFormat(parsed, source, &request.raw);
  if (request.raw && parsed.Has("--snapshot")) throw UsageError("a raw image has no snapshots");
  if (parsed.Has("--snapshot")) {
    request.snapshot = GuidText(*parsed.Value("--snapshot"), "--snapshot");
  }
  request.plain = parsed.Has("--plain");
  request.split = parsed.Has("--split");
  const bool quiet = parsed.Has("--quiet");
  std::optional<QemuImg> qemu;
  fs::path foreignPath;
  if (!foreign.empty()) {
    if (parsed.Has("--snapshot")) {
      throw UsageError("--snapshot names a snapshot of a disk; a " + foreign +
                       " image is read as it stands");
    }
    foreignPath = RawSourcePath(source);
    qemu = QemuImg::Find();
    // The size is the one qemu-img reports for the disk inside the image, since the file's own
    // length says little for a compact format. Bytes are rounded up to sectors: 1049000 bytes make
    // 2049.
    request.fillSectors = lumo::DivRoundUp(qemu->VirtualSize(foreignPath, foreign), uint64_t{512});
    request.source = ToLumoPath(foreignPath);
  } else {
    request.source = ToLumoPath(request.raw ? RawSourcePath(source) : ProbeDisk(source).path);
  }

  // Has to come before PrepareFolder, because its message promises that nothing was created.
  if (request.plain) CheckRoomForPlainCopy(request, destination);
  // Remembers whether the folder is this run's own; the cleanup after a failure deletes the folder
  // itself only in that case.
  bool madeFolder = false;
  const fs::path folder = PrepareFolder(destination, &madeFolder);
  // The inner file has the folder's name: for /disks/new.hdd it is /disks/new.hdd/new.hdd. The
  // completed disk is addressed by this path from here on.
  const fs::path inner = folder / folder.filename();
  request.destination = ToLumoPath(inner);
  if (qemu) {
    // Captures by reference, so `qemu`, the paths and the format must live until ConvertToNewDisk
    // returns, which they do as locals of this function. Only the progress choice is copied,
    // worked out here once.
    request.fill = [&, shown = ProgressShown(parsed)](std::string* problem) {
      return FillFromForeign(*qemu, foreignPath, foreign, inner, shown, problem);
    };
  }

  // Shown once the source is open and the work's size known.
  std::unique_ptr<Progress> progress;
  const ProgressStyle style =
      ChooseProgressStyle(quiet, parsed.Has("--progress"), StandardErrorIsTerminal());
  // Returning false asks the conversion to stop. The interrupt is looked at first, so after Ctrl-C
  // no further progress is drawn.
  request.progress = [&](uint64_t done, uint64_t total) {
    if (InterruptRequested()) return false;
    if (progress == nullptr) progress = std::make_unique<Progress>("convert", total, style);
    progress->Update(done);
    return true;
  };
  lumo::ConvertReport report;
  ClearErrorCell();
  const lumo::Status converted = lumo::ConvertToNewDisk(request, &report);
  if (!converted.ok()) {
    // Ends the progress display before the failure message is printed. It can be null, as a
    // conversion may fail before its first report.
    if (progress != nullptr) progress->Stop();
    const std::string& problem = converted.message();
    const int32_t code = converted.code();
    // Either sign counts as a cancel, since Ctrl-C may arrive while the progress callback is not
    // being called. For other failures the system's text is added, except for code 0 and a sharing
    // violation, which leave the library's message on its own.
    const std::string why = report.stopped || InterruptRequested()
                                ? "cancelled by Ctrl-C"
                                : "converting failed: " + problem +
                                      (code != 0 && code != lumo::kSharingViolationCode
                                           ? " (" + lumo::DescribeErrorCode(code) + ")"
                                           : "");
    const bool stopped = report.stopped || InterruptRequested();
    // The cleanup runs while this message is built, so the exception already says what became of
    // the copy. A cancel carries code 0 instead of the one the conversion returned.
    throw Failure(why + "; " + RemoveIncompleteCopy(folder, madeFolder, inner), stopped ? 0 : code);
  }
  if (progress != nullptr) progress->Finish();
  // Warnings are printed under --quiet too; that option silences only progress and the summary.
  for (const std::string& warning : report.warnings) {
    std::fprintf(stderr, "lumo convert: warning: %s\n", warning.c_str());
  }
  if (qemu) {
    // What qemu-img wrote, as the blocks it allocated.
    std::vector<lumo::MappedRange> ranges;
    uint64_t sectors = 0;
    // Replaces the library's figure by the sum of the allocated ranges: two ranges of 2048 sectors
    // give 2097152 bytes. It stays 0 if the new disk cannot be mapped, which does not fail the
    // finished conversion.
    report.dataBytes = 0;
    if (lumo::MapWholeDisk(request.destination.c_str(), &ranges, &sectors).ok()) {
      for (const lumo::MappedRange& range : ranges) {
        if (range.allocated) report.dataBytes += range.count * 512;
      }
    }
  }
  if (json) {
    // "split" tells whether the disk really is in several pieces, not whether --split was given,
    // and "source-sectors" keeps the size before rounding.
    JsonWriter out;
    out.BeginObject()
        .Key("source")
        .String(PathToUtf8(AbsolutePath(PathFromUtf8(source))))
        .Key("path")
        .String(PathToUtf8(inner))
        .Key("virtual-size")
        .Number(report.diskSectors * 512)
        .Key("sectors")
        .Number(report.diskSectors)
        .Key("source-sectors")
        .Number(report.sourceSectors)
        .Key("kind")
        .String(request.plain ? "plain" : "expanding")
        .Key("split")
        .Bool(request.split && report.diskSectors > kPieceSectors)
        .Key("data-bytes")
        .Number(report.dataBytes)
        .EndObject();
    PrintJson(out);
  } else if (!quiet) {
    // A disk no larger than one piece stays whole even when split was asked.
    const bool split = request.split && report.diskSectors > kPieceSectors;
    const char* pieces = split ? ", split" : request.split ? kOnePiece : "";
    // The text built for the foreign format is a temporary whose c_str() stays valid until the
    // whole printf call has ended.
    std::printf(
        "converted %s%s to %s: %s (%s), %s%s; %s %s\n", source.c_str(),
        qemu ? (" (" + foreign + ")").c_str() : "", destination.c_str(),
        SectorCount(report.diskSectors).c_str(), FormatBytes(report.diskSectors * 512).c_str(),
        request.plain ? "plain" : "expanding", pieces, FormatBytes(report.dataBytes).c_str(),
        qemu ? "in allocated blocks" : "of data copied");
    // A source of 5000 sectors gives a disk of 6144 and this extra line; one of 4096 fits already
    // and gives none.
    if (report.diskSectors != report.sourceSectors) {
      std::printf("the size was rounded up from %s to a multiple of 2048\n",
                  SectorCount(report.sourceSectors).c_str());
    }
  }
  return kExitSuccess;
}

}  // namespace

const Command kConvertCommand = {"convert", "copy a disk or raw image into a new disk of any kind",
                                 kHelp, Run};

}  // namespace lumo_cli
