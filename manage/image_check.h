// The check of one image file on its own: its header, its table against the
// file's size and against itself, and the space nothing uses.
#ifndef ZARNLUMO_MANAGE_IMAGE_CHECK_H_
#define ZARNLUMO_MANAGE_IMAGE_CHECK_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "image/block_table.h"
#include "image/format_extension.h"
#include "image/image_format.h"
#include "manage/check_problem.h"
#include "platform/platform.h"

namespace lumo {

// An image file and what the disk expects of it.
struct StorageImage {
  std::basic_string<WCHAR> path;
  std::string shown;      // the path in UTF-8, for reports
  uint64_t sectors;       // the storage's length
  uint32_t blockSectors;  // the storage's block size (the header's wins when set)
  uint32_t sectorSize;
  bool recordedExpanding;  // the descriptor records it as expanding ("Compressed")
};

// What the file holds, read once.
struct ImageLayout {
  uint64_t fileSize = 0;
  uint8_t header[kHeaderSize] = {};
  bool expanding = false;
  bool decoded = false;  // the header decodes; `table` then has its unit and sizes
  // Set for an expanding image whose header decodes and whose table lies
  // inside the file; only then is the table loaded and judged, as the image
  // object judges it when the disk opens.
  bool usable = false;
  BlockTable table;
  uint32_t dataOffset = 0;      // the header's field as stored, in sectors
  uint64_t allocatedBytes = 0;  // space the file system holds for the file (0: unknown)
  // Slots of the block grid (counted from the table's origin) below the
  // last block that start no block and hold no space on the disk: what a
  // discard left. They read as zeros and waste nothing.
  std::set<uint64_t> holes;
  // The format extension the header names, judged against the table (only
  // when the table is usable).
  LoadedExtension extension;
};

// Reads the header and, when it is usable, the table. False when reading
// failed (the check cannot run); the system's last error then says why.
bool ReadImageLayout(HANDLE file, const StorageImage& imageFile, ImageLayout* layout);

// What is wrong with the image and what mending it takes.
struct ImageFindings {
  std::vector<Problem> problems;
  std::vector<uint32_t> drop;   // entries reads refuse: past the file's end, into the metadata
  std::vector<uint32_t> move;   // entries off the block grid or over another entry's block
  uint64_t growTo = 0;          // blocks end past the file: it grows to here (0: no need)
  uint64_t keepEnd = 0;         // where the file may end without losing a block
  bool mendDataOffset = false;  // the header's data offset disagrees with the blocks
  bool releaseReserve = false;  // space is held past the file's end
  bool clearEmpty = false;      // the Empty flag is set over allocated blocks
  bool clearInUse = false;      // "Ynot"
  // The format extension goes: it is damaged, or its bitmaps are stale and
  // the header's marks must change.
  bool dropExtension = false;
  bool mendable = true;  // false: a corruption remains that repair cannot mend
};

ImageFindings ExamineImage(const StorageImage& imageFile, const ImageLayout& layout);

// Opens the file for reading and examines it. False when it could not be
// read; `*failure` then says why.
bool CheckImageFile(const StorageImage& imageFile, std::vector<Problem>* problems,
                    std::string* failure);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_IMAGE_CHECK_H_
