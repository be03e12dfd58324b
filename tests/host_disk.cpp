/*
 * Drives a disk object through the library's slot table and, separately, examines image files as
 * raw bytes. Open wraps the created object in a HostDisk, whose calls go through that object's
 * slots until the destructor destroys it. ReadAll builds on TotalSectors, SectorSize and Read, so
 * it takes the same path as single transfers. TableProblems parses the file itself and
 * QemuImgCheck asks an outside tool, so neither relies on the library's own view of an image.
 */
#include "tests/host_disk.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/little_endian.h"

namespace lumo_test {

namespace {

// Whole-disk reads go in pieces of this many bytes.
constexpr uint64_t kReadAllPieceBytes = 4u << 20;

#ifndef _WIN32
// Single-quotes a path for the shell; an inner quote closes the string, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string Quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
#endif

}  // namespace

std::unique_ptr<HostDisk> HostDisk::Open(const fs::path& path) {
  const WString wide = ToWide(path);
  LumoIOObject* object =
      CreateLumoIOObject(reinterpret_cast<const LumoPathChar*>(wide.c_str()), nullptr);
  if (object == nullptr) return nullptr;
  return std::unique_ptr<HostDisk>(new HostDisk(object));
}

HostDisk::~HostDisk() { object_->slots->Destroy(object_, 1); }

uint32_t HostDisk::SectorSize() { return object_->slots->GetSectorSize(object_); }

uint64_t HostDisk::TotalSectors() {
  IODiskInfo info;
  std::memset(&info, 0, sizeof info);
  if (object_->slots->GetDiskInfo(object_, &info) != 1) return 0;
  return info.totalSectors;
}

bool HostDisk::Read(uint64_t sector, uint32_t count, Bytes* out) {
  // The nonzero fill keeps bytes the slot never wrote from passing for zeros read from the disk.
  out->assign(static_cast<size_t>(count) * SectorSize(), 0xA5);
  return object_->slots->ReadSectors(object_, sector, count, out->data()) == 1;
}

bool HostDisk::Write(uint64_t sector, const Bytes& data) {
  const uint32_t count = static_cast<uint32_t>(data.size() / SectorSize());
  return object_->slots->WriteSectors(object_, sector, count, data.data()) == 1;
}

bool HostDisk::ReadAll(Bytes* out) {
  const uint64_t total = TotalSectors();
  const uint32_t sectorSize = SectorSize();
  if (sectorSize == 0) return false;
  // With 512-byte sectors a piece is 8192 sectors; the minimum of 1 keeps the loop advancing when
  // a sector is larger than a piece.
  const uint64_t piece = std::max<uint64_t>(1, kReadAllPieceBytes / sectorSize);
  out->clear();
  out->reserve(static_cast<size_t>(total * sectorSize));
  Bytes buffer;
  for (uint64_t at = 0; at < total; at += piece) {
    const uint32_t count = static_cast<uint32_t>(std::min(piece, total - at));
    if (!Read(at, count, &buffer)) return false;
    out->insert(out->end(), buffer.begin(), buffer.end());
  }
  return true;
}

bool HostDisk::Close() { return object_->slots->Close(object_) == 1; }

bool HostDisk::IsOpen() { return object_->slots->IsOpen(object_) == 1; }

std::string TableProblems(const fs::path& image) {
  const Bytes bytes = ReadFileBytes(image);
  if (bytes.size() < 64) return "";
  const bool sectorUnits = std::memcmp(bytes.data(), "WithoutFreeSpace", 16) == 0;
  if (!sectorUnits && std::memcmp(bytes.data(), "WithouFreSpacExt", 16) != 0) return "";
  const uint32_t ownBlock = lumo::LoadLe32(bytes.data() + 28);
  const uint64_t blockBytes = static_cast<uint64_t>(ownBlock != 0 ? ownBlock : 2048) * 512;
  // Entries count sectors under the first magic and whole blocks under the second: with
  // 2048-sector blocks, 2048 and 1 respectively both mean byte 1048576.
  const uint64_t unit = sectorUnits ? 512 : blockBytes;
  const uint32_t entries = lumo::LoadLe32(bytes.data() + 32);
  // Computed in 64 bits so a huge entry count cannot wrap; 200 entries end at byte 864.
  const uint64_t tableEnd = 64 + 4ULL * entries;
  if (tableEnd > bytes.size()) return "the table runs past the end of the file";
  std::ostringstream problems;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t entry = lumo::LoadLe32(bytes.data() + 64 + 4 * static_cast<size_t>(i));
    // Zero marks a block with no data in the file, so there is no position to check.
    if (entry == 0) continue;
    const uint64_t at = entry * unit;
    if (at < tableEnd) problems << "entry " << i << " points into the header or table; ";
    if (at + blockBytes > bytes.size())
      problems << "entry " << i << " points past the file's end; ";
  }
  return problems.str();
}

#ifndef _WIN32
int QemuImgCheck(const fs::path& image, std::string* report) {
  const fs::path out = fs::path(image).concat(".check.txt");
  const std::string command =
      "qemu-img check -f parallels " + Quoted(image) + " >" + Quoted(out) + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  *report = text.str();
  std::error_code ec;
  fs::remove(out, ec);
  // The shell exits with 127 when it cannot find the command.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}
#endif

}  // namespace lumo_test
