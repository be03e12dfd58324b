// Helpers shared by the image suites: an error cell per test, images set up
// the way the disk object sets them up, and table entries read off the disk.
#ifndef ZARNLUMO_IMAGE_IMAGE_TEST_SUPPORT_H_
#define ZARNLUMO_IMAGE_IMAGE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/error_cell.h"
#include "common/little_endian.h"
#include "image/image_file.h"
#include "tests/fixture.h"

namespace lumo_test {

// Registers a fresh error cell for the test.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { lumo::SetErrorCell(&cell_); }
  void TearDown() override { lumo::SetErrorCell(nullptr); }
  int32_t cell_ = 0;
};

struct ImageRecord {
  std::string guid;
  std::string file;
};
struct ShotRecord {
  std::string guid;
  std::string parent;
};

// An image set up as the descriptor reader would: path, sector range,
// 2048-sector blocks of 512 bytes unless told, writable, with the records.
inline std::unique_ptr<CLumoFileBase> MakeImage(const WString& path, uint64_t sectors,
                                                const std::string& parentGuid = "",
                                                const std::vector<ImageRecord>& images = {},
                                                const std::vector<ShotRecord>& shots = {},
                                                uint32_t blockSectors = 2048,
                                                uint32_t sectorSize = 512) {
  auto image = std::make_unique<CLumoFileBase>();
  image->Setup(path.c_str(), 0, sectors, blockSectors, sectorSize, parentGuid.c_str(), 1,
               INVALID_HANDLE_VALUE);
  for (const auto& i : images) {
    tag_ParallelsDiskImageInfo info = {};
    std::memcpy(info.guid, i.guid.c_str(), i.guid.size());
    info.type = IMAGE_COMPRESSED;
    std::memcpy(info.fileName, i.file.c_str(), i.file.size());
    image->AddImageInfo(&info);
  }
  for (const auto& s : shots) {
    tag_ParallelsDiskSnapshots shot = {};
    std::memcpy(shot.guid, s.guid.c_str(), s.guid.size());
    std::memcpy(shot.parentGuid, s.parent.c_str(), s.parent.size());
    image->AddSnapshot(&shot);
  }
  return image;
}

inline uint32_t Le32At(const Bytes& bytes, size_t at) { return lumo::LoadLe32(bytes.data() + at); }

// Table entry `index` of the image file as stored.
inline uint32_t EntryOnDisk(const fs::path& path, uint32_t index) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(64 + 4 * static_cast<std::streamoff>(index));
  uint8_t bytes[4] = {};
  in.read(reinterpret_cast<char*>(bytes), 4);
  EXPECT_TRUE(in.good()) << path;
  return lumo::LoadLe32(bytes);
}

inline Bytes Zeros(uint64_t sectors, uint32_t sectorSize = 512) {
  return Bytes(static_cast<size_t>(sectors * sectorSize), 0);
}

inline Bytes Slice(const Bytes& bytes, uint64_t firstSector, uint64_t sectors,
                   uint32_t sectorSize = 512) {
  auto from = bytes.begin() + static_cast<ptrdiff_t>(firstSector * sectorSize);
  return Bytes(from, from + static_cast<ptrdiff_t>(sectors * sectorSize));
}

}  // namespace lumo_test

#endif  // ZARNLUMO_IMAGE_IMAGE_TEST_SUPPORT_H_
