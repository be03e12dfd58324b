// The shared fixture builder: temporary directories, image files,
// descriptors and bundles written from short descriptions.
#ifndef ZARNLUMO_TESTS_FIXTURE_H_
#define ZARNLUMO_TESTS_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace lumo_test {

namespace fs = std::filesystem;
using WString = std::basic_string<WCHAR>;
using Bytes = std::vector<uint8_t>;

WString ToWide(const fs::path& path);
WString ToWide(const std::string& utf8);
std::string FromWide(const WCHAR* text);

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  WString Wide(const std::string& name) const { return ToWide(path_ / name); }

 private:
  fs::path path_;
};

void WriteFileBytes(const fs::path& path, const Bytes& bytes);
void WriteFileText(const fs::path& path, const std::string& text);
Bytes ReadFileBytes(const fs::path& path);
// Makes the file read-only for everybody (no write bit), or writable again.
void SetReadOnly(const fs::path& path, bool readOnly);
// Whether a file made read-only refuses a write open here. It does on
// Windows and in our platform layer, even for root; Wine run by root lets
// root write it, so tests of read-only fallbacks skip there.
bool ReadOnlyIsEnforced();
// Sets the last-write time to `secondsFromNow` relative to now.
void SetMtime(const fs::path& path, int secondsFromNow);

// `count` sectors whose bytes derive from `seed` and the sector number, so
// that any misplaced sector shows.
Bytes Pattern(uint32_t seed, uint64_t firstSector, uint64_t count, uint32_t sectorSize = 512);

// An expanding image file, header fields as stored. Blocks are appended in
// the order of `blocks` (block index, content of blockSectors sectors; shorter
// content is zero-padded) after the data area starts at dataOffset sectors.
struct ExpandingImage {
  std::string magic = "WithoutFreeSpace";
  uint32_t version = 2;
  uint32_t heads = 16;
  uint32_t cylinders = 0;
  uint32_t sectorsPerBlock = 2048;
  uint32_t batEntries = 0;  // 0: totalSectors / sectorsPerBlock, rounded up
  uint64_t totalSectors = 0;
  uint32_t inUse = 0x32326470;    // "pd22"
  uint32_t dataOffset = 0;        // data area start in sectors; 0: first 1 MiB boundary
  int64_t headerDataOffset = -1;  // the header's dataOffset field; -1: the data area start
  uint32_t flags = 0;
  uint64_t extensionOffset = 0;
  uint32_t sectorSize = 512;
  std::vector<std::pair<uint32_t, Bytes>> blocks;

  uint32_t Entries() const;
  uint32_t DataOffsetSectors() const;
  Bytes Build() const;
};

// A descriptor document, printed as the library writes it.
struct DescriptorImage {
  std::string guid;
  std::string type;  // "Compressed" or "Plain"
  std::string file;
};
struct DescriptorStorage {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t blockSize = 2048;
  std::vector<DescriptorImage> images;
};
struct DescriptorShot {
  std::string guid;
  std::string parent;
};
struct Descriptor {
  uint64_t diskSize = 0;
  uint64_t cylinders = 0;
  uint32_t heads = 16;
  uint32_t sectors = 32;
  uint32_t logicalSectorSize = 512;
  uint32_t physicalSectorSize = 512;
  std::string name = "disk1";
  std::string uid = "{00000000-0000-0000-0000-000000000000}";
  std::vector<DescriptorStorage> storages;
  std::vector<DescriptorShot> shots;

  std::string Xml() const;
};

// The file name of piece `index` of a series: "<base>.<index>.<guid>.hds".
std::string PieceName(const std::string& base, uint32_t index, const std::string& guid);

// A bundle folder's files: its descriptor, the empty inner file and the
// images, by file name.
struct Bundle {
  std::string name = "disk1.hdd";  // the inner file
  Descriptor descriptor;
  bool descriptorFile = true;  // false: a series, found by its pieces' names
  std::vector<std::pair<std::string, Bytes>> images;

  // Writes the files into `folder`, made when missing; returns the inner
  // file's path there.
  fs::path Write(const fs::path& folder) const;
  std::vector<fs::path> ImagePaths(const fs::path& folder) const;
};

// The bytes of the image of snapshot `shot` (an index into the shape's
// shots) in storage `storage`.
using ImageContent = std::function<Bytes(uint32_t storage, size_t shot)>;

// The common shapes: `storages` storages of `storageSectors` each, every one
// holding an image of each of `shots`, named PieceName(name, storage, guid);
// each shot's parent is the one before it.
struct BundleShape {
  std::string name = "disk1.hdd";
  std::vector<std::string> shots;  // empty: the base snapshot alone
  uint32_t storages = 1;
  uint64_t storageSectors = 2048;
  uint32_t blockSectors = 2048;
  bool plain = false;

  Descriptor Layout() const;
  // Images are empty expanding ones (plain: zeros) unless `content` is given.
  Bundle Build(const ImageContent& content = nullptr) const;
};

// GUID texts for tests.
extern const char kGuidA[];
extern const char kGuidB[];
extern const char kGuidC[];

}  // namespace lumo_test

#endif  // ZARNLUMO_TESTS_FIXTURE_H_
