// Hostile files, as one table: each case gives a clear result (no object, or
// a transfer that succeeds, or one that fails with the expected code), with
// no crash, no hang and no write outside the bundle. Each case runs in a
// bundle beside a valid image (the victim) that must stay untouched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/little_endian.h"
#include "tests/host_disk.h"

namespace lumo_test {
namespace {

constexpr uint32_t kBlock = 2048;
using lumo::kNullGuid;

// Expected result of a transfer: kOk, kFailsSilently, a code, or kNotTried.
constexpr int64_t kOk = -1;
constexpr int64_t kFailsSilently = 0;
constexpr int64_t kNotTried = -2;

struct Outcome {
  bool opens;
  int64_t read = kNotTried;
  int64_t write = kNotTried;
  int64_t openCode = kNotTried;  // the code the open leaves in the cell
};

struct HostileCase {
  std::string what;
  // Writes the case's files into the bundle directory (the victim lies in
  // its parent) and returns the path the host opens.
  std::function<fs::path(const fs::path& bundle)> build;
  Outcome expected;
  uint64_t sector = 0;  // of the transfers, 16 sectors each
  Bytes readsAs;        // when not empty: what the read must deliver
};

Bytes Image(uint64_t totalSectors, std::vector<std::pair<uint32_t, Bytes>> blocks = {}) {
  ExpandingImage image;
  image.totalSectors = totalSectors;
  image.blocks = std::move(blocks);
  return image.Build();
}

Bytes BaseImage() { return Image(2 * kBlock, {{0, Pattern(1, 0, kBlock)}}); }

void Patch32(Bytes& bytes, size_t at, uint32_t value) { lumo::StoreLe32(bytes.data() + at, value); }

// A one-storage bundle whose images and shots are given.
fs::path Bundle(const fs::path& bundle, const std::vector<DescriptorImage>& images,
                const std::vector<DescriptorShot>& shots,
                const std::function<void(Descriptor&)>& change = nullptr) {
  lumo_test::Bundle files;
  files.name = "disk.hdd";
  files.descriptor.diskSize = 2 * kBlock;
  files.descriptor.storages = {{0, 2 * kBlock, kBlock, images}};
  files.descriptor.shots = shots;
  if (change) change(files.descriptor);
  return files.Write(bundle);
}

fs::path BaseBundle(const fs::path& bundle,
                    const std::function<void(Descriptor&)>& change = nullptr) {
  WriteFileBytes(bundle / "base.hds", BaseImage());
  return Bundle(bundle, {{kGuidA, "Compressed", "base.hds"}}, {{kGuidA, kNullGuid}}, change);
}

fs::path LoneImage(const fs::path& bundle, const Bytes& bytes) {
  WriteFileBytes(bundle / "lone.hds", bytes);
  return bundle / "lone.hds";
}

std::string Nested(int depth, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<n>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</n>";
  return text;
}

void Add(std::vector<HostileCase>& cases, std::string what,
         std::function<fs::path(const fs::path&)> build, Outcome expected, uint64_t sector = 0,
         Bytes readsAs = {}) {
  cases.push_back({std::move(what), std::move(build), expected, sector, std::move(readsAs)});
}

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  // A refused descriptor leaves its code; the name strategies then open the
  // empty inner file as a lone image of no sectors.
  const Outcome refused{true, ERR_SECTOR_RANGE, ERR_SECTOR_RANGE, ERR_OPEN_FAILED};
  // One that cannot even be opened for reading leaves the disk read-only.
  const Outcome unopenable{true, ERR_SECTOR_RANGE, ERR_READ_ONLY, ERR_OPEN_FAILED};
  const Outcome works{true, kOk, kOk};

  Add(cases, "batEntries 0xFFFFFFFF with a short file",
      [](const fs::path& b) {
        Bytes bytes = Image(kBlock);
        bytes.resize(200);
        Patch32(bytes, 32, 0xFFFFFFFFu);
        return LoneImage(b, bytes);
      },
      {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});
  Add(
      cases, "dataOffset past the end of the file",
      [](const fs::path& b) {
        Bytes bytes = BaseImage();
        Patch32(bytes, 48, 0x7FFFFFFFu);
        return LoneImage(b, bytes);
      },
      works, 0, Pattern(1, 0, 16));
  Add(
      cases, "table entry past the end of the file",
      [](const fs::path& b) {
        Bytes bytes = BaseImage();
        Patch32(bytes, 64 + 4, 0x10000000u);
        return LoneImage(b, bytes);
      },
      {true, ERR_READ_FAILED, kNotTried}, kBlock);
  Add(
      cases, "table entry inside the table",
      [](const fs::path& b) {
        Bytes bytes = Image(200 * kBlock);  // the table ends at byte 864
        Patch32(bytes, 64 + 4 * 3, 1);      // block 3 at byte 512
        return LoneImage(b, bytes);
      },
      {true, ERR_READ_FAILED, ERR_READ_ONLY}, 3 * kBlock);

  Add(
      cases, "snapshot cycle",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", BaseImage());
        WriteFileBytes(b / "child.hds", Image(2 * kBlock));
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}, {kGuidB, "Compressed", "child.hds"}},
                      {{kGuidA, kNullGuid}, {kGuidB, kGuidA}, {kGuidA, kGuidB}});
      },
      works, 0, Pattern(1, 0, 16));
  Add(
      cases, "self-parented shot",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", BaseImage());
        WriteFileBytes(b / "child.hds", Image(2 * kBlock));
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}, {kGuidB, "Compressed", "child.hds"}},
                      {{kGuidA, kNullGuid}, {kGuidB, kGuidB}});
      },
      works, 0, Pattern(1, 0, 16));
  Add(
      cases, "loop back through the null GUID",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", BaseImage());
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}},
                      {{kGuidA, kNullGuid}, {kNullGuid, kGuidA}});
      },
      works, 0, Pattern(1, 0, 16));
  Add(cases, "chain 2000 deep",
      [](const fs::path& b) {
        std::vector<DescriptorImage> images;
        std::vector<DescriptorShot> shots;
        std::string parent = kNullGuid;
        ExpandingImage tiny;
        tiny.totalSectors = 2 * kBlock;
        tiny.dataOffset = 1;
        const Bytes bytes = tiny.Build();
        for (int i = 0; i < 2000; ++i) {
          char guid[40];
          std::snprintf(guid, sizeof guid, "{%08d-0000-4000-8000-000000000000}", i);
          const std::string file = "s" + std::to_string(i) + ".hds";
          WriteFileBytes(b / file, bytes);
          images.push_back({guid, "Compressed", file});
          shots.push_back({guid, parent});
          parent = guid;
        }
        return Bundle(b, images, shots);
      },
      {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});

  Add(
      cases, "descriptor nesting of 101 levels",
      [](const fs::path& b) {
        // The root and Disk_Parameters are two of the levels.
        return BaseBundle(b, [](Descriptor& d) { d.name = "x</Name>" + Nested(99) + "<Name>x"; });
      },
      refused);
  // The deepest nesting the parser takes: the document itself counts too.
  Add(
      cases, "descriptor nesting of 98 levels",
      [](const fs::path& b) {
        return BaseBundle(b, [](Descriptor& d) { d.name = "x</Name>" + Nested(96) + "<Name>x"; });
      },
      works, 0, Pattern(1, 0, 16));

  // Texts one byte over what their fields hold.
  const std::string guid64 = "{" + std::string(62, 'a') + "}";
  Add(
      cases, "Image GUID of 64 bytes",
      [guid64](const fs::path& b) {
        WriteFileBytes(b / "base.hds", BaseImage());
        return Bundle(b, {{guid64, "Compressed", "base.hds"}}, {{guid64, kNullGuid}});
      },
      refused);
  Add(
      cases, "Type of 64 bytes",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", BaseImage());
        return Bundle(b, {{kGuidA, "Compressed" + std::string(54, 'x'), "base.hds"}},
                      {{kGuidA, kNullGuid}});
      },
      refused);
  Add(
      cases, "File of 260 bytes",
      [](const fs::path& b) {
        const std::string file = std::string(256, 'f') + ".hds";
        WriteFileBytes(b / "base.hds", BaseImage());
        return Bundle(b, {{kGuidA, "Compressed", file}}, {{kGuidA, kNullGuid}});
      },
      refused);
  Add(
      cases, "Name of 260 bytes",
      [](const fs::path& b) {
        return BaseBundle(b, [](Descriptor& d) { d.name = std::string(260, 'n'); });
      },
      works, 0, Pattern(1, 0, 16));
  Add(
      cases, "Name of 256 characters",
      [](const fs::path& b) {
        return BaseBundle(b, [](Descriptor& d) { d.name = std::string(256, 'n'); });
      },
      works, 0, Pattern(1, 0, 16));

  // A File that would leave the bundle, for the opened snapshot (its
  // storage gets no image: a gap) and for a parent (the child cannot open).
  // A Windows device name is no file of the bundle either.
  const std::vector<std::string> escapes = {
      "../victim.hds", "..\\victim.hds",       "",    ".",       "..",
      "C:victim.hds",  "sub/../../victim.hds", "NUL", "nul.hds", "Com1.hds"};
  for (const std::string& file : escapes) {
    Add(cases, "opened image File \"" + file + "\"",
        [file](const fs::path& b) {
          return Bundle(b, {{kGuidA, "Compressed", file}}, {{kGuidA, kNullGuid}});
        },
        {true, kFailsSilently, kFailsSilently});
    Add(cases, "parent image File \"" + file + "\"",
        [file](const fs::path& b) {
          WriteFileBytes(b / "child.hds", Image(2 * kBlock));
          return Bundle(b, {{kGuidA, "Compressed", file}, {kGuidB, "Compressed", "child.hds"}},
                        {{kGuidA, kNullGuid}, {kGuidB, kGuidA}});
        },
        {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});
  }
  // Names in the bundle that lead out of it are neither read nor written:
  // the file they reach is not the disk's to hand out.
  const Outcome linkedOut{true, ERR_OPEN_FAILED, ERR_OPEN_FAILED};
  Add(
      cases, "image a link to a file outside the bundle",
      [](const fs::path& b) {
        fs::create_symlink(b.parent_path() / "victim.hds", b / "base.hds");
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}}, {{kGuidA, kNullGuid}});
      },
      linkedOut);
  Add(
      cases, "series piece a link to a file outside the bundle",
      [](const fs::path& b) {
        fs::create_symlink(b.parent_path() / "victim.hds", b / PieceName("disk.hdd", 0, kGuidA));
        WriteFileBytes(b / "disk.hdd", {});
        return b / "disk.hdd";
      },
      // A series of a snapshot other than the base refuses writes first.
      Outcome{true, ERR_OPEN_FAILED, ERR_READ_ONLY});
  // Files that are no files: refused at once, nothing waits or swallows.
  const auto special = [](const std::function<void(const fs::path&)>& make) {
    return [make](const fs::path& b) {
      make(b / "base.hds");
      return Bundle(b, {{kGuidA, "Compressed", "base.hds"}}, {{kGuidA, kNullGuid}});
    };
  };
  Add(cases, "image a link to /dev/zero",
      special([](const fs::path& p) { fs::create_symlink("/dev/zero", p); }),
      {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});
  Add(cases, "image a FIFO",
      special([](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }),
      {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});
  Add(
      cases, "descriptor a FIFO",
      [](const fs::path& b) {
        EXPECT_EQ(mkfifo((b / "DiskDescriptor.xml").c_str(), 0666), 0);
        WriteFileBytes(b / "disk.hdd", {});
        return b / "disk.hdd";
      },
      unopenable);
  Add(cases, "lone image a FIFO",
      [](const fs::path& b) {
        EXPECT_EQ(mkfifo((b / "lone.hds").c_str(), 0666), 0);
        return b / "lone.hds";
      },
      {false});
  Add(cases, "lone image a link to /dev/zero",
      [](const fs::path& b) {
        fs::create_symlink("/dev/zero", b / "lone.hds");
        return b / "lone.hds";
      },
      {false});

  Add(cases, "absolute File",
      [](const fs::path& b) {
        return Bundle(b, {{kGuidA, "Compressed", (b.parent_path() / "victim.hds").string()}},
                      {{kGuidA, kNullGuid}});
      },
      {true, kFailsSilently, kFailsSilently});

  Add(cases, "Blocksize 0 with a header block size of 0",
      [](const fs::path& b) {
        ExpandingImage image;
        image.sectorsPerBlock = 0;
        image.batEntries = 2;
        image.totalSectors = 2 * kBlock;
        WriteFileBytes(b / "base.hds", image.Build());
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}}, {{kGuidA, kNullGuid}},
                      [](Descriptor& d) { d.storages[0].blockSize = 0; });
      },
      {true, ERR_OPEN_FAILED, ERR_OPEN_FAILED});
  Add(
      cases, "LogicSectorSize 0",
      [](const fs::path& b) {
        return BaseBundle(b, [](Descriptor& d) { d.logicalSectorSize = 0; });
      },
      works, 0, Pattern(1, 0, 16));

  // A plain storage far larger than its file: sector 2^55 lies at byte 2^64,
  // which must not wrap round onto the file's first sector.
  Add(
      cases, "plain storage whose byte offsets pass 2^64",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", Pattern(1, 0, 64));
        return Bundle(b, {{kGuidA, "Plain", "base.hds"}}, {{kGuidA, kNullGuid}}, [](Descriptor& d) {
          d.diskSize = (1ull << 55) + 64;
          d.storages[0].end = d.diskSize;
        });
      },
      {true, ERR_READ_FAILED, ERR_WRITE_FAILED}, 1ull << 55);
  Add(cases, "0-byte lone image", [](const fs::path& b) { return LoneImage(b, {}); },
      {true, ERR_SECTOR_RANGE, ERR_SECTOR_RANGE});
  Add(cases, "15-byte lone image", [](const fs::path& b) { return LoneImage(b, Bytes(15, 'W')); },
      {true, ERR_SECTOR_RANGE, ERR_SECTOR_RANGE});
  // Plain by its magic, so shorter than the storage: reads fail, writes
  // extend it.
  Add(cases, "15-byte image in a bundle",
      [](const fs::path& b) {
        WriteFileBytes(b / "base.hds", Bytes(15, 'W'));
        return Bundle(b, {{kGuidA, "Compressed", "base.hds"}}, {{kGuidA, kNullGuid}});
      },
      {true, ERR_READ_FAILED, kOk});
  return cases;
}

// Every file beside the bundle, with its bytes.
std::map<std::string, Bytes> Outside(const fs::path& root, const fs::path& bundle) {
  std::map<std::string, Bytes> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == bundle) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[it->path().string()] = ReadFileBytes(it->path());
  }
  return files;
}

void ExpectTransfer(const char* what, bool ok, int32_t cell, int64_t expected) {
  SCOPED_TRACE(what);
  if (expected == kOk) {
    EXPECT_TRUE(ok);
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(cell, expected);
}

TEST(HostileInputs, EachGivesAClearResult) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    TempDir root;
    WriteFileBytes(root / "victim.hds", BaseImage());
    const fs::path bundle = root / "disk.hdd";
    fs::create_directory(bundle);
    const fs::path path = c.build(bundle);
    const auto outside = Outside(root.path(), bundle);
    const auto started = std::chrono::steady_clock::now();

    ErrorCell cell;
    std::unique_ptr<HostDisk> disk = HostDisk::Open(path);
    EXPECT_EQ(disk != nullptr, c.expected.opens);
    if (c.expected.openCode != kNotTried) {
      EXPECT_EQ(cell.value(), c.expected.openCode);
    }
    if (disk) {
      Bytes data;
      if (c.expected.read != kNotTried) {
        cell.Clear();
        const bool ok = disk->Read(c.sector, 16, &data);
        ExpectTransfer("read", ok, cell.value(), c.expected.read);
        if (ok && !c.readsAs.empty()) {
          EXPECT_TRUE(data == c.readsAs);
        }
      }
      if (c.expected.write != kNotTried) {
        cell.Clear();
        const Bytes written = Pattern(5, c.sector, 16, disk->SectorSize());
        const bool ok = disk->Write(c.sector, written);
        ExpectTransfer("write", ok, cell.value(), c.expected.write);
        if (ok) {
          EXPECT_TRUE(disk->Read(c.sector, 16, &data) && data == written);
        }
      }
      disk.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(Outside(root.path(), bundle) == outside) << "a file outside the bundle changed";
  }
}

// The links a host names itself are its choice and are followed for
// writing too: a lone image that is a link, and a bundle reached through a
// linked folder, whose images then lie in its real folder.
TEST(HostileInputs, LinksTheHostNamesStayWritable) {
  TempDir root;
  WriteFileBytes(root / "target.hds", BaseImage());
  fs::create_symlink(root / "target.hds", root / "lone.hds");
  fs::create_directory(root / "real.hdd");
  BaseBundle(root / "real.hdd");
  fs::create_directory_symlink(root / "real.hdd", root / "alias.hdd");
  ErrorCell cell;
  const Bytes data = Pattern(6, 0, 16);
  for (const fs::path& path : {root / "lone.hds", root / "alias.hdd" / "disk.hdd"}) {
    SCOPED_TRACE(path.string());
    std::unique_ptr<HostDisk> disk = HostDisk::Open(path);
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(disk->Write(0, data)) << "cell " << cell.value();
    disk.reset();
    disk = HostDisk::Open(path);
    Bytes back;
    EXPECT_TRUE(disk->Read(0, 16, &back) && back == data);
  }
}

// A block whose table entry points into the table is neither read nor
// written, and makes the image read-only: the image's own metadata stays as
// it was, and ordinary blocks still read.
TEST(HostileInputs, BlockInsideTheTableLeavesTheMetadataAlone) {
  TempDir dir;
  Bytes bytes = Image(200 * kBlock);
  Patch32(bytes, 64 + 4 * 3, 1);
  const fs::path image = LoneImage(dir.path(), bytes);
  {
    std::unique_ptr<HostDisk> disk = HostDisk::Open(image);
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->Write(3 * kBlock, Pattern(5, 0, 16)));
    EXPECT_FALSE(disk->Write(0, Pattern(5, 0, 16)));
    Bytes data;
    EXPECT_TRUE(disk->Read(0, 16, &data));
  }
  const Bytes after = ReadFileBytes(image);
  ASSERT_GE(after.size(), 864u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 64, after.begin()));
  for (uint32_t i = 1; i < 200; ++i)
    EXPECT_EQ(lumo::LoadLe32(after.data() + 64 + 4 * i), i == 3 ? 1u : 0u);
}

// Runs `open` in a child process; returns its exit code, peak memory and time.
struct Isolated {
  int exitCode = -1;
  long maxRssKib = 0;
  double seconds = 0;
};

Isolated RunIsolated(const std::function<int()>& open) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(open());
  Isolated result;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.maxRssKib = usage.ru_maxrss;
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

TEST(HostileInputs, HugeNestedDescriptorFailsInBoundedTimeAndMemory) {
  TempDir dir;
  const fs::path bundle = dir / "disk.hdd";
  fs::create_directory(bundle);
  std::string junk;
  junk.reserve(100u << 20);
  while (junk.size() < (100u << 20)) junk += "<junk>";
  WriteFileText(bundle / "DiskDescriptor.xml", junk);
  WriteFileBytes(bundle / "disk.hdd", {});
  junk.clear();
  junk.shrink_to_fit();
  const Isolated run = RunIsolated([&] {
    ErrorCell cell;
    std::unique_ptr<HostDisk> disk = HostDisk::Open(bundle / "disk.hdd");
    const bool refused = !disk || disk->TotalSectors() == 0;  // at most the empty inner file
    return refused && cell.value() == ERR_OPEN_FAILED ? 0 : 1;
  });
  EXPECT_EQ(run.exitCode, 0) << "the descriptor was not refused with ERR_OPEN_FAILED";
  EXPECT_LT(run.seconds, 30.0);
  EXPECT_LT(run.maxRssKib, 1024L * 1024) << "peak memory in KiB";
}

}  // namespace
}  // namespace lumo_test
