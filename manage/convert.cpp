/*
 * Makes a new disk and fills it from a raw image, from an existing disk (at a chosen snapshot if
 * one is named), or through the request's own fill callback. ConvertDisk opens the source, marks
 * the destination as unfinished, creates it, reopens it, copies it chunk by chunk without writing
 * zeros, closes it to flush, and only then removes the mark. A failure before that last step
 * leaves the mark in place. One Work record carries the progress and the wish to stop through both
 * creation and copying.
 */
#include "manage/convert.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/all_zero.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "create/disk_creation.h"
#include "create/new_disk_layout.h"
#include "disk/lumo_file.h"
#include "image/image_file.h"
#include "image/image_format.h"
#include "manage/allocation_map.h"
#include "manage/bundle_descriptor.h"
#include "manage/orphan_files.h"
#include "manage/refusal.h"
#include "manage/status.h"
#include "manage/system_error_text.h"

namespace lumo {

namespace {

// OpenSource refuses a disk with any other sector size, so a sector number means the same place in
// the source and in the new disk.
constexpr uint32_t kSectorSize = kNewSectorSize;
constexpr uint32_t kBlockSectors = kNewBlockSectors;
constexpr uint32_t kChunkSectors = 8 * kBlockSectors;  // 8 MiB a read

// Where the work stands, for the progress callback.
struct Work {
  const ConvertRequest* request;
  uint64_t total;
  uint64_t done;
  bool stopped;
  // False once the callback has asked to stop. `stopped` stays set, which is how callers tell a
  // stop from a failure; without a callback the work runs through.
  bool Step(uint64_t bytes) {
    done += bytes;
    if (request->progress && !request->progress(done, total)) stopped = true;
    return !stopped;
  }
};

// Creation reports percentages through a plain function; this one work is
// what they belong to.
thread_local Work* t_creating = nullptr;
// The share of Work::total that creation stands for: the whole disk when it is plain, otherwise 0.
thread_local uint64_t t_creationBytes = 0;

// Returns 1 to go on and 0 to stop, the answer CreateDisk expects from its callback.
int32_t OnCreationProgress(uint32_t percent) {
  Work* work = t_creating;
  if (work == nullptr || !work->request->progress) return 1;
  // Multiplied before dividing to keep precision: 1,048,576 bytes at 50 percent give 524,288. The
  // figure replaces the last one and is not added to it, as percentages are already cumulative.
  const uint64_t done = t_creationBytes * percent / 100;
  if (!work->request->progress(done, work->total)) {
    work->stopped = true;
    return 0;
  }
  return 1;
}

// The source disk at the snapshot asked for.
std::unique_ptr<CLumoFile> OpenSource(const ConvertRequest& request, std::string* problem) {
  std::basic_string<WCHAR> path = request.source;
  if (!request.snapshot.empty()) {
    // The bundle is needed only to turn the snapshot's GUID into the path of an image file, which
    // then stands in for the source path. Its hold ends with this block, before the disk itself is
    // opened.
    BundleDescriptor bundle;
    if (!bundle.Open(path.c_str(), BundleDescriptor::Access::kRead, problem)) return nullptr;
    tag_ParallelsDiskImageInfo info;
    std::unique_ptr<WCHAR[]> image;
    // The first storage with an image of this snapshot supplies the path.
    for (int32_t s = 0; s < bundle.StorageCount() && image == nullptr; ++s) {
      if (bundle.ImageOf(s, request.snapshot, &info)) image = bundle.PathOf(info.fileName);
    }
    // An image record alone is not enough: its GUID must also be on the snapshot chain.
    if (bundle.ChainIndex(request.snapshot) < 0 || image == nullptr) {
      Refuse(problem, "the disk has no snapshot " + request.snapshot, 0);
      return nullptr;
    }
    path = image.get();
  }
  auto disk = std::make_unique<CLumoFile>(path.c_str(), nullptr, CLumoFile::Unopened{});
  // Only read: an image with a format extension is read, whatever its magic.
  disk->AcceptExtensions();
  disk->Open();
  if (!disk->IsOpen()) {
    // A sharing violation keeps its own code so that the caller can tell a busy disk from a broken
    // one; other failures become ERR_OPEN_FAILED.
    const int32_t code =
        ErrorCode() == kSharingViolationCode ? kSharingViolationCode : ERR_OPEN_FAILED;
    Refuse(problem,
           code == kSharingViolationCode ? "the source disk is in use by another program"
                                         : "the source disk cannot be opened",
           code);
    return nullptr;
  }
  if (disk->LogicalSectorSize() != kSectorSize) {
    Refuse(problem,
           "the source has sectors of " + std::to_string(disk->LogicalSectorSize()) +
               " bytes; a new disk has sectors of 512",
           ERR_OPEN_FAILED);
    return nullptr;
  }
  return disk;
}

// Writes the parts of the chunk, a block's worth at a time, that hold
// anything but zeros.
bool WriteChunk(CLumoFile& out, uint64_t sector, const uint8_t* data, uint32_t count,
                ConvertReport* report, std::string* problem) {
  // With blocks of 2048 sectors, a count of 5000 is handled as parts of 2048, 2048 and 904.
  // Leaving out a zero part is correct only because the new disk reads as zeros where nothing was
  // written.
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kBlockSectors, count - done);
    const uint8_t* part = data + static_cast<size_t>(done) * kSectorSize;
    const size_t bytes = static_cast<size_t>(n) * kSectorSize;
    if (!AllZero(part, bytes)) {
      if (out.Write(sector + done, part, n) != n) {
        return Refuse(problem,
                      "writing sector " + std::to_string(sector + done) + " of the new disk failed",
                      0);
      }
      // A part counts in full even if a single byte of it is not zero.
      report->dataBytes += bytes;
    }
    done += n;
  }
  return true;
}

bool CopyRaw(HANDLE source, uint64_t bytes, CLumoFile& out, Work& work, ConvertReport* report,
             std::string* problem) {
  std::vector<uint8_t> buffer(static_cast<size_t>(kChunkSectors) * kSectorSize);
  for (uint64_t at = 0; at < bytes; at += buffer.size()) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), bytes - at);
    // Clears what the previous chunk left behind the new data, so that a last partial sector is
    // padded with zeros. An image of 8 MiB + 1000 bytes ends with n = 1000, written as 2 sectors
    // with 24 zero bytes at the end.
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(n), buffer.end(), 0);
    if (!ReadAt(source, at, buffer.data(), static_cast<uint32_t>(n))) {
      StoreLastSystemError();
      return Refuse(problem, "reading the raw image at byte " + std::to_string(at) + " failed", 0);
    }
    const uint32_t sectors = static_cast<uint32_t>(DivRoundUp(n, kSectorSize));
    if (!WriteChunk(out, at / kSectorSize, buffer.data(), sectors, report, problem)) return false;
    // A stop leaves *problem unset here; ConvertDisk fills it in from work.stopped.
    if (!work.Step(n)) return false;
  }
  return true;
}

bool CopyDisk(CLumoFile& source, CLumoFile& out, Work& work, ConvertReport* report,
              std::string* problem) {
  std::vector<MappedRange> ranges;
  // The map is made before any data is read, so ranges that no image holds cost no reads.
  if (!MapDisk(source, 0, source.TotalSectors(), &ranges)) {
    return Refuse(problem, "the source's images cannot be read", 0);
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(kChunkSectors) * kSectorSize);
  for (const MappedRange& range : ranges) {
    // What no image holds reads as zeros, which the new disk holds already.
    if (!range.allocated) {
      // Skipped ranges still count as done, or the progress would never reach the total.
      if (!work.Step(range.count * kSectorSize)) return false;
      continue;
    }
    // A range of 40,000 sectors is read as 16,384, 16,384 and 7,232.
    for (uint64_t done = 0; done < range.count;) {
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, range.count - done));
      const uint64_t sector = range.start + done;
      if (source.Read(sector, buffer.data(), n) != n) {
        return Refuse(problem, "reading sector " + std::to_string(sector) + " of the source failed",
                      0);
      }
      if (!WriteChunk(out, sector, buffer.data(), n, report, problem)) return false;
      done += n;
      if (!work.Step(static_cast<uint64_t>(n) * kSectorSize)) return false;
    }
  }
  return true;
}

bool CreateDestination(const ConvertRequest& request, uint64_t sectors, Work& work,
                       std::string* problem) {
  uint8_t uid[16];
  if (!NewRandomGuid(uid)) return Refuse(problem, "the system gave no randomness for a UID", 0);
  CLumoFile disk(request.destination.c_str(), nullptr, sectors, request.plain ? 1 : 0,
                 request.split ? 1 : 0, uid);
  // CreateDisk's callback takes no context, so the work is handed over through the thread's
  // variable. It is cleared right after the call because it points to a local of the caller.
  t_creating = &work;
  t_creationBytes = request.plain ? sectors * kSectorSize : 0;
  const int32_t created = CDiskCreation(disk).CreateDisk(OnCreationProgress);
  t_creating = nullptr;
  // Sets the exact share of creation, whatever percentage was reported last, so that the copy
  // counts on from there.
  work.done = t_creationBytes;
  if (created != 1)
    return Refuse(problem, work.stopped ? "stopped" : "creating the new disk failed", 0);
  return true;
}

// The new disk's images carry no format extension: say what is left behind.
void NoteExtensions(CLumoFile& source, ConvertReport* report) {
  for (int32_t i = 0; i < source.ImageCount(); ++i) {
    CLumoFileBase* image = source.ImageOf(i);
    // An image that does not open is passed over without a warning. Open comes before the look at
    // m_header, where an extension offset of 0 means there is none.
    if (image == nullptr || !image->Open() || !image->IsExpanding() ||
        LoadLe64(image->m_header + kOffExtensionOffset) == 0) {
      continue;
    }
    report->warnings.push_back("the format extension of " +
                               Utf8String(source.ImageFilePath(*image)) +
                               " (its dirty bitmaps) is not copied: the new disk has none");
  }
}

// The copy is whole and durable: the mark goes.
bool Unmark(const ConvertRequest& request, std::string* problem) {
  if (UnmarkUnfinishedCopy(request.destination.c_str())) return true;
  StoreLastSystemError();
  return Refuse(problem,
                "the copy is whole, but its mark of an unfinished copy could not be "
                "removed durably",
                0);
}

bool FillNewDisk(const ConvertRequest& request, ConvertReport* report, std::string* problem) {
  report->sourceSectors = request.fillSectors;
  if (report->sourceSectors == 0) return Refuse(problem, "the source holds no sectors", 0);
  // The total covers creation only; what the fill callback does is not counted in this Work.
  const uint64_t creationBytes = request.plain ? report->sourceSectors * kSectorSize : 0;
  Work work{&request, creationBytes, 0, false};
  if (!MarkUnfinishedCopy(request.destination.c_str())) {
    StoreLastSystemError();
    return Refuse(problem, "the new bundle cannot be marked as an unfinished copy", 0);
  }
  const bool created = CreateDestination(request, report->sourceSectors, work, problem);
  report->stopped = work.stopped;
  if (!created) return false;
  {
    // Opened only to see that the disk is usable and to learn its size. The scope ends before
    // request.fill runs, so this object is gone when the callback works on the disk.
    CLumoFile made(request.destination.c_str(), nullptr, 0, 0, 0, nullptr);
    if (!made.IsOpen()) {
      return Refuse(problem, "the new disk does not open as it was made", ERR_OPEN_FAILED);
    }
    report->diskSectors = made.TotalSectors();
  }
  // The callback gets `problem` itself and gives its own reason; a failure skips Unmark.
  if (!request.fill(problem)) return false;
  return Unmark(request, problem);
}

}  // namespace

bool ConvertDisk(const ConvertRequest& request, ConvertReport* report, std::string* problem) {
  *report = ConvertReport{};
  // A fill callback takes precedence: `source` and `raw` are then not looked at.
  if (request.fill) return FillNewDisk(request, report, problem);
  ScopedHandle raw(request.raw ? OpenExistingFileForReading(request.source.c_str())
                               : INVALID_HANDLE_VALUE);
  std::unique_ptr<CLumoFile> source;
  uint64_t rawBytes = 0;
  if (request.raw) {
    LARGE_INTEGER size;
    if (!raw.valid() || !GetFileSizeEx(raw.get(), &size)) {
      StoreLastSystemError();
      return Refuse(problem, "the raw image cannot be read", 0);
    }
    rawBytes = static_cast<uint64_t>(size.QuadPart);
    // Rounded up so that a last partial sector has room: 1000 bytes need 2 sectors.
    report->sourceSectors = DivRoundUp(rawBytes, kSectorSize);
  } else {
    source = OpenSource(request, problem);
    if (source == nullptr) return false;
    report->sourceSectors = source->TotalSectors();
    NoteExtensions(*source, report);
  }
  // Tested before the mark is made, so an empty source leaves the destination untouched.
  if (report->sourceSectors == 0) return Refuse(problem, "the source holds no sectors", 0);

  const uint64_t copyBytes = report->sourceSectors * kSectorSize;
  // A plain disk is counted twice, once for creation and once for the copy: a 1 GiB source gives a
  // total of 2 GiB, or 1 GiB when the new disk is not plain.
  Work work{&request, (request.plain ? copyBytes : 0) + copyBytes, 0, false};
  // The mark comes before every file of the new disk and goes after the
  // last byte is durable: a copy killed in between is known for unfinished.
  if (!MarkUnfinishedCopy(request.destination.c_str())) {
    StoreLastSystemError();
    return Refuse(problem, "the new bundle cannot be marked as an unfinished copy", 0);
  }
  if (!CreateDestination(request, report->sourceSectors, work, problem)) {
    report->stopped = work.stopped;
    return false;
  }
  CLumoFile out(request.destination.c_str(), nullptr, 0, 0, 0, nullptr);
  report->diskSectors = out.TotalSectors();
  // A disk larger than the source is accepted, and the sectors past the source's end are simply
  // not written; a smaller one could not take the whole copy.
  if (!out.IsOpen() || out.IsReadOnly() || out.TotalSectors() < report->sourceSectors) {
    return Refuse(problem, "the new disk does not open as it was made", ERR_OPEN_FAILED);
  }
  const bool copied = request.raw ? CopyRaw(raw.get(), rawBytes, out, work, report, problem)
                                  : CopyDisk(*source, out, work, report, problem);
  report->stopped = work.stopped;
  if (!copied) {
    if (work.stopped) *problem = "stopped";
    return false;
  }
  // Closed explicitly because the result tells whether the flush worked. This must come before
  // Unmark, since a missing mark says the copy is complete on the disk.
  if (out.Close() != 1) return Refuse(problem, "the new disk's images could not be flushed", 0);
  return Unmark(request, problem);
}

}  // namespace lumo
