/*
 * Builds the disk bundles that tests run against and reads and writes their files. A BundleShape
 * is turned by Layout() into a Descriptor and by Build() into a Bundle, which holds that
 * descriptor and the bytes of each image; nothing reaches the disk until Bundle::Write().
 * ExpandingImage::Build() lays out one expanding image in memory, and Pattern() makes recognisable
 * sector content for it. TempDir owns the folder a test works in and removes it when it goes out
 * of scope.
 */
#include "tests/fixture.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/guid.h"

namespace lumo_test {

const char kGuidA[] = "{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}";
const char kGuidB[] = "{bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb}";
const char kGuidC[] = "{cccccccc-3333-4333-8333-cccccccccccc}";

// Off Windows the path is converted to UTF-16 and copied unit by unit, so a character outside the
// basic plane stays a surrogate pair in the result.
WString ToWide(const fs::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  std::u16string s = path.u16string();
  return WString(s.begin(), s.end());
#endif
}

WString ToWide(const std::string& utf8) { return ToWide(fs::u8path(utf8)); }

std::string FromWide(const WCHAR* text) {
  WString w(text);
#ifdef _WIN32
  return fs::path(w).u8string();
#else
  return fs::path(std::u16string(w.begin(), w.end())).u8string();
#endif
}

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("zarnlumo-test-" + std::to_string(gen()));
    // create_directory returns false when the directory already exists, so a name that is taken
    // leads to another attempt and two TempDirs never share a folder. Other errors throw from
    // here.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // Errors are collected in ec because a destructor must not throw. Each increment sets ec afresh,
  // so one entry whose permissions cannot be changed does not end the walk.
  std::error_code ec;
  // Read-only files inside must not keep the directory alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void WriteFileBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, for instance in a missing folder: the stream is then already in a
  // failed state and the write does nothing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFileText(const fs::path& path, const std::string& text) {
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Read-only takes the write bit from owner, group and others, while undoing it gives the bit back
// to the owner alone, so a round trip may not restore the original mode.
void SetReadOnly(const fs::path& path, bool readOnly) {
  const auto write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(path, readOnly ? write : fs::perms::owner_write,
                  readOnly ? fs::perm_options::remove : fs::perm_options::add);
}

// Finds out by trying to open a read-only probe file for writing, since a privileged user may be
// let through. The static keeps the first answer for the rest of the process.
bool ReadOnlyIsEnforced() {
  static const bool enforced = [] {
    TempDir dir;
    WriteFileText(dir / "probe", "");
    SetReadOnly(dir / "probe", true);
    HANDLE h = CreateFileW(dir.Wide("probe").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    CloseHandle(h);
    return false;
  }();
  return enforced;
}

void SetMtime(const fs::path& path, int secondsFromNow) {
  fs::last_write_time(path,
                      fs::file_time_type::clock::now() + std::chrono::seconds(secondsFromNow));
}

// Each sector's generator starts from its absolute number and the seed, so content does not depend
// on where a range begins: Pattern(1, 2048, 1) equals the last sector of Pattern(1, 0, 2049).
Bytes Pattern(uint32_t seed, uint64_t firstSector, uint64_t count, uint32_t sectorSize) {
  Bytes out(static_cast<size_t>(count * sectorSize));
  for (uint64_t s = 0; s < count; ++s) {
    uint64_t x =
        (firstSector + s) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(seed) << 32 | seed);
    for (uint32_t i = 0; i < sectorSize; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Setting the low bit makes every byte odd, so pattern data can never be mistaken for zero
      // filling.
      out[static_cast<size_t>(s * sectorSize + i)] = static_cast<uint8_t>(x | 1);
    }
  }
  return out;
}

namespace {

// Stores the low byte first whatever the host's byte order: 0x00000800 becomes 00 08 00 00.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// An explicit batEntries wins, and also stands when sectorsPerBlock is 0, which avoids dividing by
// zero. Otherwise the count rounds up: 4097 sectors in blocks of 2048 need 3 entries.
uint32_t ExpandingImage::Entries() const {
  if (batEntries != 0 || sectorsPerBlock == 0) return batEntries;
  return static_cast<uint32_t>((totalSectors + sectorsPerBlock - 1) / sectorsPerBlock);
}

uint32_t ExpandingImage::DataOffsetSectors() const {
  if (dataOffset != 0) return dataOffset;
  // The 64-byte header plus 4 bytes per entry, rounded up to a whole MiB: 4 entries take 80 bytes,
  // which become 1048576, or 2048 sectors.
  uint64_t bytes = 64 + 4ULL * Entries();
  bytes = (bytes + 1048575) / 1048576 * 1048576;
  return static_cast<uint32_t>(bytes / 512);
}

Bytes ExpandingImage::Build() const {
  const uint32_t entries = Entries();
  const uint64_t dataStart = static_cast<uint64_t>(DataOffsetSectors()) * sectorSize;
  const uint64_t blockBytes = static_cast<uint64_t>(sectorsPerBlock) * sectorSize;
  const bool ext = magic == "WithouFreSpacExt";
  // Table entries count whole blocks with this magic and sectors otherwise. A block at byte
  // 1048576, with 2048 sectors of 512 bytes per block, is stored as 1 or as 2048.
  const uint64_t unit = ext ? blockBytes : sectorSize;
  // The larger of the two keeps the whole table inside the buffer even if an explicit dataOffset
  // is smaller than the table.
  Bytes out(static_cast<size_t>(std::max<uint64_t>(dataStart, 64 + 4ULL * entries)), 0);
  std::memcpy(out.data(), magic.data(), std::min<size_t>(16, magic.size()));
  Put32(out, 16, version);
  Put32(out, 20, heads);
  Put32(out, 24, cylinders);
  Put32(out, 28, sectorsPerBlock);
  Put32(out, 32, batEntries != 0 ? batEntries : entries);
  Put64(out, 36, totalSectors);
  Put32(out, 44, inUse);
  // An explicit headerDataOffset changes only this field; the blocks still go where
  // DataOffsetSectors() puts them, so a test can make the header disagree with the layout.
  Put32(out, 48,
        headerDataOffset >= 0 ? static_cast<uint32_t>(headerDataOffset) : DataOffsetSectors());
  Put32(out, 52, flags);
  Put64(out, 56, extensionOffset);
  // Blocks are appended in list order, not by index. One whose index lies past the table still
  // takes up space but gets no entry.
  for (const auto& [index, content] : blocks) {
    const uint64_t at = out.size();
    if (index < entries)
      Put32(out, 64 + 4 * static_cast<size_t>(index), static_cast<uint32_t>(at / unit));
    // Grows by a full block of zeros first, so short content is padded, empty content gives an
    // allocated block of zeros, and longer content is cut at the block's end.
    out.resize(static_cast<size_t>(at + blockBytes), 0);
    if (!content.empty()) {
      std::memcpy(out.data() + at, content.data(), std::min<size_t>(content.size(), blockBytes));
    }
  }
  return out;
}

std::string PieceName(const std::string& base, uint32_t index, const std::string& guid) {
  return base + "." + std::to_string(index) + "." + guid + ".hds";
}

// The inner file is written empty, and its path is returned for opening the disk. Without
// descriptorFile the XML is left out, but an older one in the folder is not removed.
fs::path Bundle::Write(const fs::path& folder) const {
  fs::create_directories(folder);
  if (descriptorFile) WriteFileText(folder / "DiskDescriptor.xml", descriptor.Xml());
  WriteFileBytes(folder / name, {});
  for (const auto& [file, bytes] : images) WriteFileBytes(folder / file, bytes);
  return folder / name;
}

std::vector<fs::path> Bundle::ImagePaths(const fs::path& folder) const {
  std::vector<fs::path> paths;
  for (const auto& image : images) paths.push_back(folder / image.first);
  return paths;
}

namespace {

// A shape that names no snapshots still gets one, the base, so each storage has at least one
// image.
std::vector<std::string> ShotsOf(const BundleShape& shape) {
  if (shape.shots.empty()) return {lumo::kBaseSnapshotGuid};
  return shape.shots;
}

}  // namespace

Descriptor BundleShape::Layout() const {
  Descriptor d;
  d.diskSize = storageSectors * storages;
  d.cylinders = d.diskSize / d.heads / d.sectors;
  const std::vector<std::string> guids = ShotsOf(*this);
  for (uint32_t s = 0; s < storages; ++s) {
    DescriptorStorage storage;
    // Storages adjoin, with end exclusive: two of 4096 sectors cover 0 to 4096 and 4096 to 8192.
    storage.start = storageSectors * s;
    storage.end = storage.start + storageSectors;
    storage.blockSize = blockSectors;
    for (const std::string& guid : guids) {
      const char* type = plain ? "Plain" : "Compressed";
      storage.images.push_back({guid, type, PieceName(name, s, guid)});
    }
    d.storages.push_back(storage);
  }
  // Snapshots form a single chain in list order: the first has the null GUID as parent, each later
  // one the snapshot before it.
  std::string parent = lumo::kNullGuid;
  for (const std::string& guid : guids) {
    d.shots.push_back({guid, parent});
    parent = guid;
  }
  return d;
}

// Calls content(s, k) with the storage number and the snapshot's place in the chain, 0 being the
// root. Without a callback all images share one blank fallback. File names come from PieceName()
// as in Layout(), so they match the descriptor.
Bundle BundleShape::Build(const ImageContent& content) const {
  Bundle bundle;
  bundle.name = name;
  bundle.descriptor = Layout();
  Bytes fallback;
  if (!content) {
    ExpandingImage empty;
    empty.totalSectors = storageSectors;
    empty.sectorsPerBlock = blockSectors;
    fallback = plain ? Bytes(static_cast<size_t>(storageSectors * 512), 0) : empty.Build();
  }
  const std::vector<std::string> guids = ShotsOf(*this);
  for (uint32_t s = 0; s < storages; ++s) {
    for (size_t k = 0; k < guids.size(); ++k) {
      bundle.images.push_back({PieceName(name, s, guids[k]), content ? content(s, k) : fallback});
    }
  }
  return bundle;
}

std::string Descriptor::Xml() const {
  std::ostringstream x;
  // Text is inserted as given, without escaping, so a value containing & or < must already be
  // escaped for the XML to be well formed.
  auto tag = [&](int depth, const std::string& name, const std::string& text) {
    x << std::string(4 * depth, ' ') << '<' << name << '>' << text << "</" << name << ">\n";
  };
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<Parallels_disk_image Version=\"1.0\">\n";
  x << "    <Disk_Parameters>\n";
  tag(2, "Disk_size", std::to_string(diskSize));
  tag(2, "Cylinders", std::to_string(cylinders));
  tag(2, "PhysicalSectorSize", std::to_string(physicalSectorSize));
  tag(2, "LogicSectorSize", std::to_string(logicalSectorSize));
  tag(2, "Heads", std::to_string(heads));
  tag(2, "Sectors", std::to_string(sectors));
  tag(2, "Padding", "0");
  x << "        <Encryption>\n";
  tag(3, "Engine", "{00000000-0000-0000-0000-000000000000}");
  tag(3, "Data", "");
  x << "        </Encryption>\n";
  tag(2, "UID", uid);
  tag(2, "Name", name);
  x << "        <Miscellaneous>\n";
  tag(3, "SuspendState", "0");
  x << "        </Miscellaneous>\n";
  x << "    </Disk_Parameters>\n";
  x << "    <StorageData>\n";
  for (const auto& s : storages) {
    x << "        <Storage>\n";
    tag(3, "Start", std::to_string(s.start));
    tag(3, "End", std::to_string(s.end));
    tag(3, "Blocksize", std::to_string(s.blockSize));
    for (const auto& i : s.images) {
      x << "            <Image>\n";
      tag(4, "GUID", i.guid);
      tag(4, "Type", i.type);
      tag(4, "File", i.file);
      x << "            </Image>\n";
    }
    x << "        </Storage>\n";
  }
  x << "    </StorageData>\n";
  x << "    <Snapshots>\n";
  for (const auto& s : shots) {
    x << "        <Shot>\n";
    tag(3, "GUID", s.guid);
    tag(3, "ParentGUID", s.parent);
    x << "        </Shot>\n";
  }
  x << "    </Snapshots>\n";
  x << "</Parallels_disk_image>\n";
  return x.str();
}

}  // namespace lumo_test
