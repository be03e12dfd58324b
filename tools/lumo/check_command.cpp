/*
 * Checks the files of one disk, mends them under --repair, and tells the outcome as text or JSON
 * and as an exit code. Run reads the arguments, finds the disk, has a lost descriptor rebuilt
 * first when repairing, and then lets the library fill one CheckReport. The printers and the exit
 * code all draw on that report, so they agree with each other. Under --output=json the plain-text
 * messages are kept off standard output, so that a script can parse what it finds there.
 */
#include <cstdio>

#include "manage/descriptor_rebuild.h"
#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/force_share.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/sizes.h"

namespace lumo_cli {
namespace {

// The exit codes scripts know from image checkers.
constexpr int kExitClean = 0;
constexpr int kExitNotRun = 1;
constexpr int kExitCorrupt = 2;
constexpr int kExitLeaks = 3;

// The options and exit codes told here repeat the list given to ParseArguments and the constants
// above; change them together.
const char kHelp[] =
    "usage: lumo check PATH [--repair | -U] [--output=json]\n"
    "\n"
    "Checks every image file of the disk (every storage, the whole snapshot\n"
    "chain) and its descriptor: image headers, block tables against their\n"
    "files and against each other, space that nothing uses, the in-use mark,\n"
    "the storages against the disk's size, missing image files and snapshots,\n"
    "image files and temporary files no descriptor names, a conversion that\n"
    "did not finish, and an image's format extension (its checksum, where its\n"
    "clusters and its dirty bitmaps' clusters lie; they count as used).\n"
    "\n"
    "  --repair         mend what can be mended: give back leaked space, clear\n"
    "                   entries that point outside the file or into its header,\n"
    "                   move blocks that share space, drop a damaged or stale\n"
    "                   format extension, clear the in-use mark,\n"
    "                   remove lumo's own leftover files (never another's) and\n"
    "                   an unfinished conversion, then check again. Refused\n"
    "                   while a program has the disk open.\n"
    "  --output=json    one JSON object: corruptions, leaks, repaired, problems;\n"
    "                   an error object when the check could not run\n"
    "  --force-share, -U  read the disk even while another program writes it\n"
    "                   (what is read may be changing)\n"
    "\n"
    "Exit codes: 0 clean (or everything repaired), 1 the check could not run,\n"
    "2 corruption, 3 leaked space only.\n";

// These words are printed in the text lines and are also the "severity" values scripts read in the
// JSON, so renaming one changes both.
const char* SeverityName(lumo::Severity severity) {
  switch (severity) {
    case lumo::Severity::kCorruption:
      return "corruption";
    case lumo::Severity::kLeak:
      return "leak";
    case lumo::Severity::kNote:
      // Leaves the switch for the return below, which also covers a value outside the enumeration.
      // With no default label, compilers can warn when a new severity is not handled.
      break;
  }
  return "note";
}

bool IsDescriptorProblem(const lumo::Problem& problem) {
  return problem.kind == "descriptor-invalid" || problem.kind == "descriptor-missing";
}

// Repaired problems do not count: once the descriptor has been mended, neither the rebuild nor the
// hint in PrintProblems is wanted.
bool LostDescriptor(const lumo::CheckReport& report) {
  for (const lumo::Problem& problem : report.problems) {
    if (IsDescriptorProblem(problem) && !problem.repaired) return true;
  }
  return false;
}

// A corruption at block 7 of a.hds prints as "corruption in a.hds, block 7: TEXT", with "
// (repaired)" after it when mended. Run also calls this for a check that stopped early, so it must
// not assume a finished report.
void PrintProblems(const lumo::CheckReport& report) {
  for (const lumo::Problem& problem : report.problems) {
    std::string where = problem.image;
    // A negative block means the problem belongs to no single block; block 0 is a real one and is
    // shown.
    if (problem.block >= 0) where += ", block " + std::to_string(problem.block);
    const std::string kind = IsDescriptorProblem(problem) ? " (" + problem.kind + ")" : "";
    std::printf("%s in %s: %s%s%s\n", SeverityName(problem.severity), where.c_str(),
                problem.text.c_str(), kind.c_str(), problem.repaired ? " (repaired)" : "");
  }
  if (LostDescriptor(report)) {
    std::puts("\"lumo check --repair\" rebuilds DiskDescriptor.xml from the image files.");
  }
}

void PrintText(const lumo::CheckReport& report, bool repairing) {
  PrintProblems(report);
  const size_t corruptions = report.Remaining(lumo::Severity::kCorruption);
  const size_t leaks = report.Remaining(lumo::Severity::kLeak);
  // Only a report without entries gets this line. One that holds nothing but notes goes on and
  // ends at "No corruptions or leaks were found."
  if (report.problems.empty()) {
    std::puts("No problems were found.");
    return;
  }
  const size_t repaired = report.Repaired();
  if (repairing) {
    std::printf("%s %s repaired.\n", Counted(repaired, "problem").c_str(),
                repaired == 1 ? "was" : "were");
  }
  if (corruptions + leaks == 0) {
    std::puts(repairing ? "No problems remain." : "No corruptions or leaks were found.");
    return;
  }
  // The verb follows the sum of both counts: 0 corruptions and 1 leak "was found", 2 corruptions
  // and 1 leak "were found".
  const bool one = corruptions + leaks == 1;
  std::printf("%s and %s %s.\n", Counted(corruptions, "corruption").c_str(),
              Counted(leaks, "leak").c_str(),
              repairing ? (one ? "remains" : "remain") : (one ? "was found" : "were found"));
  if (!repairing) std::puts("\"lumo check --repair\" mends what can be mended.");
}

// A descriptor that is lost or cannot be read is made anew from the image
// files before anything else is mended. False, with the reason on standard
// error, when it cannot be.
bool RebuildLostDescriptor(const LumoPath& path, bool json) {
  // This first look goes into a report of its own, so its findings do not mix with those of the
  // repair that follows. It changes nothing when the descriptor is in order, and true then means
  // there was nothing to rebuild.
  lumo::CheckReport first;
  lumo::CheckDiskFiles(path.c_str(), &first);
  if (!LostDescriptor(first)) return true;
  lumo::DescriptorRebuild rebuilt;
  std::string problem;
  if (!lumo::RebuildDescriptor(path.c_str(), &rebuilt, &problem)) {
    const std::string line = "lumo check: cannot rebuild DiskDescriptor.xml: " + problem;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (json) PrintJsonError(line, 0, "damaged");
    return false;
  }
  // The lines below would stand before the JSON object on standard output and break it for a
  // parser.
  if (json) return true;
  const std::string kept =
      rebuilt.backup.empty() ? "" : "; the unreadable one is kept as " + rebuilt.backup;
  std::printf("rebuilt DiskDescriptor.xml from %s%s\n",
              Counted(rebuilt.storages.size(), "image file").c_str(), kept.c_str());
  for (const std::string& note : rebuilt.notes) std::printf("note: %s\n", note.c_str());
  return true;
}

// The counts and the array answer different questions: "corruptions" and "leaks" tell what
// remains, while "problems" also lists repaired entries and notes. One repaired leak thus gives
// leaks 0, repaired 1 and an array of one.
void PrintReportJson(const lumo::CheckReport& report) {
  JsonWriter json;
  json.BeginObject()
      .Key("check-ran")
      .Bool(report.ran)
      .Key("corruptions")
      .Number(uint64_t{report.Remaining(lumo::Severity::kCorruption)})
      .Key("leaks")
      .Number(uint64_t{report.Remaining(lumo::Severity::kLeak)})
      .Key("repaired")
      .Number(uint64_t{report.Repaired()});
  json.Key("problems").BeginArray();
  for (const lumo::Problem& problem : report.problems) {
    json.BeginObject().Key("image").String(problem.image).Key("kind").String(problem.kind);
    json.Key("block");
    // The key is written in both cases, as null where no block applies, so every entry has the
    // same shape.
    if (problem.block >= 0) {
      json.Number(problem.block);
    } else {
      json.Null();
    }
    json.Key("severity")
        .String(SeverityName(problem.severity))
        .Key("text")
        .String(problem.text)
        .Key("repaired")
        .Bool(problem.repaired)
        .EndObject();
  }
  json.EndArray().EndObject();
  PrintJson(json);
}

int Run(const Arguments& args) {
  // Declared before the try block because the code after it still needs both.
  ParsedArguments parsed;
  bool json = false;
  try {
    parsed =
        ParseArguments(args, {{"--repair", false, ""}, {"--output", true, ""}, kForceShareOption});
    if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
    parsed.ExpectOperands({"PATH"});
    json = ReadOutputFormat(parsed) == OutputFormat::kJson;
    if (parsed.Has("--repair") && parsed.Has("--force-share")) {
      throw UsageError("--force-share only reads; --repair needs the disk to itself");
    }
  } catch (const UsageError& error) {
    // Exit code 2 means corruption here: a command line not understood is a
    // check that could not run.
    const std::string line =
        std::string("lumo check: ") + error.what() + " (\"lumo check --help\" shows how)";
    std::fprintf(stderr, "%s\n", line.c_str());
    // The error may have come before `json` was set, so the raw arguments are searched instead.
    if (AsksForJson(args)) PrintJsonError(line, 0, "bad-argument");
    return kExitNotRun;
  }
  const bool repairing = parsed.Has("--repair");
  const NamedDisk named = ProbeDisk(parsed.Operands()[0]);
  // Comes before the rebuild and the repair, the two steps that write to the disk's files.
  if (repairing) RequireWritable(named);
  const LumoPath path = ToLumoPath(named.path);
  // Kept in a named local so that it lives until Run returns, past the check below.
  const auto shared = ShareIfAsked(parsed, "check", parsed.Operands()[0]);

  // The report says whether the check ran, and why not.
  lumo::CheckReport report;
  // Has to come before RepairDiskFiles, which is to find a descriptor it can read.
  if (repairing && !RebuildLostDescriptor(path, json)) return kExitNotRun;
  const lumo::Status checked = repairing ? lumo::RepairDiskFiles(path.c_str(), &report)
                                         : lumo::CheckDiskFiles(path.c_str(), &report);
  if (!report.ran) {
    // Problems found before the check gave up are still shown; JSON output gets the error object
    // alone.
    if (!json) PrintProblems(report);
    const std::string line = "lumo check: " + report.failure;
    // Standard output is buffered, so without the flush the reason could appear above the problems
    // it belongs under.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (json) PrintJsonError(line, checked.code(), "");
    return kExitNotRun;
  }
  if (json) {
    PrintReportJson(report);
  } else {
    PrintText(report, repairing);
  }
  // Corruption outranks leaks: 1 corruption and 5 leaks give exit code 2. Notes and repaired
  // problems leave it at 0.
  if (report.Remaining(lumo::Severity::kCorruption) != 0) return kExitCorrupt;
  if (report.Remaining(lumo::Severity::kLeak) != 0) return kExitLeaks;
  return kExitClean;
}

}  // namespace

const Command kCheckCommand = {
    "check", "check a disk's files for damage and leaks, and repair them", kHelp, Run};

}  // namespace lumo_cli
