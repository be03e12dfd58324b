/*
 * Loads the format extension an image's header names and turns its bitmaps into reports or into
 * lists of dirty sector ranges. Both uses put a bitmap through the same trust test, but the report
 * records the reason for distrust while the range lookup refuses. For a whole disk, the storages'
 * images are asked in order for the same bitmap id, and their ranges are shifted to disk sectors
 * and joined.
 */
#include "manage/image_extension.h"

#include <utility>

#include "common/little_endian.h"
#include "common/utf8.h"
#include "disk/lumo_file.h"
#include "manage/status.h"
#include "manage/system_error_text.h"

namespace lumo {
namespace {

// Loads the extension `image` names; `*loaded` stays empty when it names
// none.
bool Load(CLumoFileBase& image, LoadedExtension* loaded) {
  *loaded = LoadedExtension();
  // An image that is not open or not expanding counts as having no extension, which is a success
  // and not a read failure.
  if (!image.Open() || !image.IsExpanding()) return true;
  return LoadFormatExtension(image.m_hFile, image.m_header, image.Table(), loaded);
}

// Why `bitmap` of `image` cannot be trusted, or empty.
std::string WhyNotUsable(const CLumoFileBase& image, const LoadedExtension& loaded,
                         const DirtyBitmap& bitmap) {
  if (!loaded.Sound()) return "the extension is damaged";
  const uint32_t inUse = LoadLe32(image.m_header + kOffInUse);
  if (inUse == kInUseMarked) return "the image was not closed cleanly (marked in use)";
  // Only the closed mark vouches for the bitmaps. With another value, 0 included, blocks may have
  // changed without being marked.
  if (inUse != kInUseClosed) {
    return "the image was last written by a program that does not keep bitmaps";
  }
  const uint64_t sectors = image.EndSector() - image.StartSector();
  // A bitmap longer than the image is accepted; a shorter one would leave the last sectors without
  // an answer.
  if (bitmap.sectors < sectors) {
    return "it covers " + std::to_string(bitmap.sectors) + " sectors of the image's " +
           std::to_string(sectors);
  }
  return std::string();
}

}  // namespace

std::string BitmapIdText(const uint8_t id[kBitmapIdBytes]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < kBitmapIdBytes; ++i) {
    // Bytes appear in stored order with none swapped: 01 02 03 04 05 06 begins the text as
    // 01020304-0506.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 15];
  }
  return text;
}

bool DescribeExtension(CLumoFileBase& image, ExtensionReport* out) {
  *out = ExtensionReport();
  LoadedExtension loaded;
  if (!Load(image, &loaded)) return false;
  if (!loaded.Present()) return true;
  out->present = true;
  out->problem = loaded.detail;
  for (const FeatureSection& feature : loaded.extension.features) {
    out->features.push_back(FeatureReport{
        feature.magic == kFeatureDirtyBitmap ? "dirty-bitmap" : "unknown", feature.magic,
        (feature.flags & kFeatureNecessary) != 0, (feature.flags & kFeatureTransit) != 0});
  }
  for (const DirtyBitmap& bitmap : loaded.extension.bitmaps) {
    // An untrusted bitmap is still listed, with its reason, so that the report shows everything
    // the extension holds.
    const std::string whyNot = WhyNotUsable(image, loaded, bitmap);
    out->bitmaps.push_back(BitmapReport{BitmapIdText(bitmap.id), bitmap.granularity, bitmap.sectors,
                                        whyNot.empty(), whyNot});
  }
  return true;
}

bool ImageDirtyRuns(CLumoFileBase& image, const std::string& shown, const std::string& id,
                    std::vector<DirtyRange>* out, std::string* problem) {
  out->clear();
  LoadedExtension loaded;
  if (!Load(image, &loaded)) {
    *problem = "cannot read the format extension of " + shown;
    return false;
  }
  for (const DirtyBitmap& bitmap : loaded.extension.bitmaps) {
    // Ids are compared as text, so `id` must be in lowercase with its dashes. The first bitmap
    // that matches decides the result, even when it is refused.
    if (BitmapIdText(bitmap.id) != id) continue;
    const std::string whyNot = WhyNotUsable(image, loaded, bitmap);
    if (!whyNot.empty()) {
      *problem = "the bitmap " + id + " of " + shown + " cannot be trusted: " + whyNot;
      return false;
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (!DirtyRuns(image.m_hFile, bitmap, image.Table().blockBytes, &runs)) {
      *problem = "cannot read the bitmap " + id + " of " + shown;
      return false;
    }
    for (const auto& run : runs) out->push_back(DirtyRange{run.first, run.second});
    return true;
  }
  *problem = shown + " has no dirty bitmap " + id;
  return false;
}

// One storage without the bitmap, or with one that is not trusted, fails the whole call. `out` may
// by then hold the runs of earlier storages, so it is meaningful only when the result is true.
bool DiskDirtyRuns(const WCHAR* path, const std::string& id, std::vector<DirtyRange>* out,
                   std::string* problem) {
  out->clear();
  CLumoFile disk(path, nullptr, CLumoFile::Unopened{});
  disk.AcceptExtensions();
  disk.OpenForReading();
  if (!disk.IsOpen()) {
    *problem = "cannot open the disk: " + DescribeErrorCode(ErrorCode());
    return false;
  }
  for (int32_t i = 0; i < disk.ImageCount(); ++i) {
    CLumoFileBase* image = disk.ImageOf(i);
    if (image == nullptr) {
      *problem = "storage " + std::to_string(i) + " of the disk has no image";
      return false;
    }
    std::vector<DirtyRange> runs;
    if (!ImageDirtyRuns(*image, Utf8String(disk.ImageFilePath(*image)), id, &runs, problem)) {
      return false;
    }
    for (DirtyRange run : runs) {
      // Runs are counted from the start of their own image and become disk sectors here.
      run.start += image->StartSector();
      // Runs that touch across two storages become one: {30720, 2048} ends at sector 32768, and if
      // the next storage starts there, its run {0, 128} extends the first to {30720, 2176}.
      if (!out->empty() && out->back().start + out->back().count == run.start) {
        out->back().count += run.count;
      } else {
        out->push_back(run);
      }
    }
  }
  return true;
}

}  // namespace lumo
