/*
 * Compares what two disks or raw files read and names the first byte that differs. Each Side hides
 * which kind it is behind two calls: NextData, which skips ranges known to hold nothing, and Read,
 * which fills in zeros past the end. FirstDifference walks both sides together with these, and
 * Compare turns its answer into text or JSON and an exit code. Failures are caught here, since
 * exit code 1 already means "different".
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/all_zero.h"
#include "manage/disk.h"
#include "tools/lumo/arguments.h"
#include "tools/lumo/chain_levels.h"
#include "tools/lumo/command.h"
#include "tools/lumo/disk_probe.h"
#include "tools/lumo/file_data_ranges.h"
#include "tools/lumo/json_output.h"
#include "tools/lumo/json_writer.h"
#include "tools/lumo/lumo_library.h"
#include "tools/lumo/output_format.h"
#include "tools/lumo/path_text.h"
#include "tools/lumo/uid_text.h"

namespace lumo_cli {
namespace {

const char kHelp[] =
    "usage: lumo compare A B [--a-snapshot GUID] [--b-snapshot GUID] [--strict]\n"
    "                    [--output=json]\n"
    "\n"
    "Compares what two disks read, byte for byte: each of A and B is a disk\n"
    "(a bundle folder, a file in it, a lone image) or a raw file. Ranges that\n"
    "both sides hold nothing in (holes in the allocation map, or in a sparse\n"
    "raw file) are not read. Of two sizes, the common part is compared and\n"
    "the rest of the longer side must read as zeros.\n"
    "\n"
    "Exit codes: 0 the same, 1 different (\"Content mismatch at offset N!\"\n"
    "names the first byte that differs), 2 a failure.\n"
    "\n"
    "  --a-snapshot GUID  read A at its snapshot GUID (braces optional)\n"
    "  --b-snapshot GUID  read B at its snapshot GUID\n"
    "  --strict           different sizes are a difference\n"
    "  --output=json      one JSON object (identical, mismatch-offset or null,\n"
    "                     size-a, size-b in bytes)\n";

// 1,048,576 bytes, the most read from a side at once; each side has one buffer of this size.
constexpr uint64_t kChunkBytes = 1u << 20;
// Must be a multiple of each disk's sector size and a divisor of kChunkBytes, or reads would not
// start on sectors.
constexpr uint64_t kAlignment = 4096;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// One side of the comparison: a disk through the library, or a raw file.
class Side {
 public:
  // Leaves the object in one of two states: a raw file with `disk_` null, or an open disk. Read
  // chooses by that pointer. In both, `data_` ends up holding the byte ranges that may contain
  // data.
  Side(const std::string& shown, const std::optional<std::string>& snapshot) : shown_(shown) {
    const fs::path given = AbsolutePath(PathFromUtf8(shown));
    const lumo::FileProbe probe = ProbePath(given, shown);
    // An empty file is taken as raw as well, and then reads as zeros throughout.
    const bool raw = (probe.kind == lumo::FileKind::kPlain && !probe.diskFile) ||
                     probe.kind == lumo::FileKind::kEmpty;
    if (raw) {
      if (snapshot) throw UsageError(shown + " is a raw file, which has no snapshots");
      OpenRaw(given, probe.bytes);
      return;
    }
    fs::path path = ProbeDisk(shown).path;
    if (snapshot) path = SnapshotImage(path, *snapshot);
    disk_ = Disk::OpenManaged(path, shown, lumo::Disk::Access::kRead);
    sectorSize_ = disk_->SectorSize();
    bytes_ = disk_->TotalSectors() * sectorSize_;
    std::vector<lumo::MappedRange> map;
    ClearErrorCell();
    const lumo::Status mapped = disk_->Managed()->Map(0, disk_->TotalSectors(), &map, false);
    if (!mapped.ok()) {
      // Without a map every byte is read.
      data_ = {{0, bytes_}};
      return;
    }
    for (const lumo::MappedRange& range : map) {
      if (!range.allocated) continue;
      const uint64_t first = range.start * sectorSize_;
      const uint64_t last = first + range.count * sectorSize_;
      // Touching ranges are joined: with 512-byte sectors, sectors 0 to 7 and 8 to 15 become the
      // single range [0, 8192).
      if (!data_.empty() && data_.back().second == first) {
        data_.back().second = last;
      } else {
        data_.emplace_back(first, last);
      }
    }
  }

  const std::string& shown() const { return shown_; }
  uint64_t bytes() const { return bytes_; }

  // The first byte at or after `at` that may hold data; UINT64_MAX when
  // none does.
  uint64_t NextData(uint64_t at) const {
    // Finds the first range that ends after `at`, which needs `data_` sorted and free of overlaps.
    // With [0, 4096) and [8192, 12288), 4096 gives 8192, and 9000 lies inside the second range and
    // gives itself.
    auto it = std::upper_bound(
        data_.begin(), data_.end(), at,
        [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.second; });
    if (it == data_.end()) return UINT64_MAX;
    return std::max(at, it->first);
  }

  // Reads [at, at + size) into `buffer`, zeros past the end.
  void Read(uint64_t at, size_t size, uint8_t* buffer) {
    // Clearing the whole buffer first is what makes a shorter side read as zeros after its end.
    std::memset(buffer, 0, size);
    if (at >= bytes_) return;
    const size_t have = static_cast<size_t>(std::min<uint64_t>(size, bytes_ - at));
    if (disk_ != nullptr) {
      // Chunks start on sectors; the end of a disk is a whole sector.
      disk_->Read(at / sectorSize_, static_cast<uint32_t>(have / sectorSize_), buffer);
      return;
    }
    raw_.seekg(static_cast<std::streamoff>(at));
    raw_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(have));
    // A short read sets the stream's fail state too, so a file that shrank since it was probed
    // ends here.
    if (!raw_) throw Failure("cannot read " + shown_ + " at byte " + std::to_string(at));
  }

 private:
  void OpenRaw(const fs::path& path, uint64_t bytes) {
    raw_.open(path, std::ios::binary);
    if (!raw_) throw Failure("cannot open " + shown_);
    bytes_ = bytes;
    // NextData relies on these ranges: a byte left out of them on both sides is never read.
    data_ = FileDataRanges(path, bytes);
  }

  // The image file that opens the disk at snapshot `guid`.
  fs::path SnapshotImage(const fs::path& resolved, const std::string& guid) const {
    for (const ChainLevel& level : ReadChainLevels(resolved)) {
      // A level without image files cannot be opened, so it is passed over like one with another
      // GUID.
      if (!EqualGuidText(level.guid, guid) || level.images.empty()) continue;
      return PathFromUtf8(level.images.front().file);
    }
    throw Failure(shown_ + " has no snapshot " + guid);
  }

  static bool EqualGuidText(const std::string& a, const std::string& b) {
    // Compares without regard to case, as hexadecimal digits may be written either way.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  std::string shown_;
  std::unique_ptr<Disk> disk_;
  std::ifstream raw_;
  uint32_t sectorSize_ = 512;
  uint64_t bytes_ = 0;
  Ranges data_;
};

// The first offset where the two sides read differently, or none.
std::optional<uint64_t> FirstDifference(Side& a, Side& b) {
  // The longer side sets the end, so its extra part is compared with the zeros Read supplies for
  // the shorter one.
  const uint64_t end = std::max(a.bytes(), b.bytes());
  std::vector<uint8_t> left(kChunkBytes);
  std::vector<uint8_t> right(kChunkBytes);
  uint64_t at = 0;
  while (at < end) {
    // Where both sides hold nothing, both read zeros.
    at = std::min(a.NextData(at), b.NextData(at));
    // Also ends the loop when neither side has data left, as both then return UINT64_MAX.
    if (at >= end) break;
    // On a whole sector of either side's sector size.
    at -= at % kAlignment;
    // Reads up to the next chunk boundary. Data at 5000 starts the read at 4096 with 1,044,480
    // bytes, so the next round begins at 1,048,576. The end always lies beyond the data found, so
    // stepping back to a sector cannot repeat a round.
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(kChunkBytes - at % kChunkBytes, end - at));
    a.Read(at, size, left.data());
    b.Read(at, size, right.data());
    if (std::memcmp(left.data(), right.data(), size) != 0) {
      // memcmp has shown that a difference exists, so the search stops inside the chunk. At 4096
      // with i = 10 the answer is 4106.
      size_t i = 0;
      while (left[i] == right[i]) ++i;
      return at + i;
    }
    at += size;
  }
  return std::nullopt;
}

int Compare(const ParsedArguments& parsed, bool json) {
  parsed.ExpectOperands({"A", "B"});
  std::optional<std::string> snapshotA;
  std::optional<std::string> snapshotB;
  if (parsed.Has("--a-snapshot")) {
    snapshotA = GuidText(*parsed.Value("--a-snapshot"), "--a-snapshot");
  }
  if (parsed.Has("--b-snapshot")) {
    snapshotB = GuidText(*parsed.Value("--b-snapshot"), "--b-snapshot");
  }
  Side a(parsed.Operands()[0], snapshotA);
  Side b(parsed.Operands()[1], snapshotB);
  std::optional<uint64_t> mismatch;
  const bool sizesDiffer = a.bytes() != b.bytes();
  const bool strictMismatch = parsed.Has("--strict") && sizesDiffer;
  // Under --strict, unequal sizes settle the matter without reading. The JSON then has identical
  // false with a null mismatch-offset, and the two sizes show why.
  if (!strictMismatch) mismatch = FirstDifference(a, b);
  const bool identical = !strictMismatch && !mismatch;
  if (json) {
    JsonWriter out;
    out.BeginObject().Key("identical").Bool(identical).Key("mismatch-offset");
    if (mismatch) {
      out.Number(*mismatch);
    } else {
      out.Null();
    }
    out.Key("size-a").Number(a.bytes()).Key("size-b").Number(b.bytes()).EndObject();
    PrintJson(out);
  } else if (strictMismatch) {
    std::printf("Strict mode: Image size mismatch!\n");
  } else if (mismatch) {
    std::printf("Content mismatch at offset %llu!\n", static_cast<unsigned long long>(*mismatch));
  } else {
    std::printf("Images are identical.\n");
  }
  return identical ? kExitSuccess : kExitFailure;
}

// Returns kExitUsage for every failure, since 2 is the code the help gives for one.
int CompareFailed(const std::string& what, int32_t code, const std::string& cause, bool json) {
  const std::string line = "lumo compare: " + what;
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (json) PrintJsonError(line, code, cause);
  return kExitUsage;
}

// A UsageError is not caught here; command.h gives it exit code 2 as well, so it cannot be taken
// for a difference either.
int Run(const Arguments& args) {
  const ParsedArguments parsed = ParseArguments(args, {{"--a-snapshot", true, ""},
                                                       {"--b-snapshot", true, ""},
                                                       {"--strict", false, ""},
                                                       {"--output", true, ""}});
  if (ShowHelpIfAsked(parsed, kHelp)) return kExitSuccess;
  const bool json = ReadOutputFormat(parsed) == OutputFormat::kJson;
  // Exit code 1 says "different": a failure must not look like one.
  try {
    return Compare(parsed, json);
  } catch (const Failure& failure) {
    return CompareFailed(failure.what(), failure.code(), failure.cause(), json);
  } catch (const std::bad_alloc&) {
    // The chunk buffers and the range list are allocated inside Compare, so running out of memory
    // has to be kept apart from a difference too.
    return CompareFailed("out of memory", 0, "no-memory", json);
  }
}

}  // namespace

// The run pointer expects a plain function taking Arguments, which is why Run wraps Compare and
// its parsed form.
const Command kCompareCommand = {"compare", "compare what two disks or raw files read", kHelp, Run};

}  // namespace lumo_cli
