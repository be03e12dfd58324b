// The check of one image file on its own: its header, its table against the
// file's size and against itself, and the space nothing uses.
#ifndef ZARNLUMO_MANAGE_IMAGE_CHECK_H_
#define ZARNLUMO_MANAGE_IMAGE_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_format.h"
#include "manage/check_problem.h"
#include "platform/platform.h"

namespace lumo {

// An image file and what the disk expects of it.
struct StorageImage {
  std::basic_string<WCHAR> path;
  std::string shown;       // the path in UTF-8, for reports
  uint64_t sectors;        // the storage's length
  uint32_t blockSectors;   // the storage's block size (the header's wins when set)
  uint32_t sectorSize;
  bool recordedExpanding;  // the descriptor records it as expanding ("Compressed")
};

// What the file holds, read once.
struct ImageLayout {
  uint64_t fileSize = 0;
  uint8_t header[kHeaderSize] = {};
  bool expanding = false;
  // Set for an expanding image whose header decodes and whose table lies
  // inside the file; only then are the following filled in.
  bool usable = false;
  std::vector<uint32_t> table;
  uint64_t unit = 0;        // bytes per table unit
  uint64_t blockBytes = 0;
  uint64_t tableEnd = 0;    // end of header and table
  uint64_t origin = 0;      // the data area's start: where the grid of whole blocks begins
};

// Reads the header and, when it is usable, the table. False when reading
// failed (the check cannot run); the system's last error then says why.
bool ReadImageLayout(HANDLE file, const StorageImage& imageFile, ImageLayout* layout);

// What is wrong with the image and what mending it takes.
struct ImageFindings {
  std::vector<Problem> problems;
  std::vector<uint32_t> drop;  // entries pointing outside the file or into the metadata
  std::vector<uint32_t> move;  // entries off the block grid or over another entry's block
  uint64_t keepEnd = 0;        // where the file may end without losing a block
  bool clearEmpty = false;     // the Empty flag is set over allocated blocks
  bool clearInUse = false;     // "Ynot"
  bool mendable = true;        // false: a corruption remains that repair cannot mend
};

ImageFindings ExamineImage(const StorageImage& imageFile, const ImageLayout& layout);

// Where table entry `entry` puts its block in the file.
inline uint64_t BlockPlace(const ImageLayout& layout, uint32_t entry) {
  return static_cast<uint64_t>(entry) * layout.unit;
}

// Opens the file for reading and examines it. False when it could not be
// read; `*failure` then says why.
bool CheckImageFile(const StorageImage& imageFile, std::vector<Problem>* problems,
                    std::string* failure);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_IMAGE_CHECK_H_
