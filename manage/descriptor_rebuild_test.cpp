/*
 * Runs RebuildDescriptor on bundles made in temporary folders whose descriptor is then removed,
 * replaced by garbage or left alone. Successful rebuilds are judged twice: by parsing the new
 * descriptor and by opening the disk through it and comparing its sectors with what it held
 * before. Refusals are judged by a fragment of the reason, the code in the error cell and a folder
 * that is byte for byte the same. A disk is closed before its descriptor is damaged and opened
 * anew after the rebuild, since the replacement needs the descriptor held by nobody.
 */
#include "manage/descriptor_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ZarnLumo.h"
#include "common/guid.h"
#include "descriptor/descriptor_reader.h"
#include "tests/fixture.h"
#include "tests/host_disk.h"

namespace lumo_test {
namespace {

constexpr char kDescriptor[] = "DiskDescriptor.xml";

// Each storage's base image holds a pattern of its own: the plain ones
// throughout, the expanding ones in their first block.
Bundle PatternBundle(const BundleShape& shape) {
  // The pattern's seed depends on the storage number (10, 11 for plain images, 20, 21, 22 for
  // expanding ones), so storages joined in the wrong order would read back as different bytes.
  return shape.Build([&](uint32_t storage, size_t) {
    if (shape.plain) return Pattern(10 + storage, 0, shape.storageSectors);
    ExpandingImage image;
    image.totalSectors = shape.storageSectors;
    image.sectorsPerBlock = shape.blockSectors;
    // Only the first block is stored. With 4096 sectors in blocks of 2048, the second half of the
    // storage has no block, and the rebuilt disk must read that part as before too.
    image.blocks = {{0, Pattern(20 + storage, 0, shape.blockSectors)}};
    return image.Build();
  });
}

// The temporary wide string lives until the end of the full expression, so the pointer stays valid
// for the whole call.
bool Rebuild(const fs::path& path, lumo::DescriptorRebuild* out, std::string* problem) {
  return lumo::RebuildDescriptor(ToWide(path).c_str(), out, problem);
}

// Goes through the library's parser instead of comparing text, so the tests check what a reader
// gets and do not depend on the layout or on the UID, which is new each time.
bool ParseFile(const fs::path& path, DiskDescriptor* value) {
  const Bytes text = ReadFileBytes(path);
  return ParseDescriptor(reinterpret_cast<const char*>(text.data()), text.size(), value);
}

// The sector count is that of one storage, not of the disk: 3 storages of 2048 sectors make a disk
// of 6144.
struct RebuildCase {
  const char* name;
  uint32_t storages;
  uint64_t storageSectors;
  uint32_t blockSectors;
  bool plain;
  bool garbage;  // the descriptor is replaced by garbage, else removed
};

// The descriptor lost, rebuilt from the images, and the disk read back
// through it as it read before.
TEST(DescriptorRebuild, MakesTheDiskReadAsItDidBefore) {
  const RebuildCase cases[] = {
      {"split expanding, garbage", 2, 4096, 2048, false, true},
      {"split expanding, removed", 3, 2048, 1024, false, false},
      {"plain, removed", 1, 4096, 2048, true, false},
      {"split plain, garbage", 2, 2048, 2048, true, true},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BundleShape shape;
    shape.storages = c.storages;
    shape.storageSectors = c.storageSectors;
    shape.blockSectors = c.blockSectors;
    shape.plain = c.plain;
    const Bundle bundle = PatternBundle(shape);
    const fs::path inner = bundle.Write(dir / "disk1.hdd");
    Bytes before;
    {
      // The disk must be closed again before the descriptor is damaged and replaced, hence the
      // block around it.
      auto disk = HostDisk::Open(inner);
      ASSERT_TRUE(disk);
      ASSERT_TRUE(disk->ReadAll(&before));
    }
    const fs::path descriptor = dir / "disk1.hdd" / kDescriptor;
    if (c.garbage) {
      WriteFileText(descriptor, "garbage\n");
    } else {
      fs::remove(descriptor);
    }

    lumo::DescriptorRebuild rebuilt;
    std::string problem;
    // The folder itself is passed here; the next test passes the descriptor's path, which must
    // lead to the same bundle.
    ASSERT_TRUE(Rebuild(dir / "disk1.hdd", &rebuilt, &problem)) << problem;
    EXPECT_EQ(rebuilt.guid, lumo::kBaseSnapshotGuid);
    EXPECT_EQ(rebuilt.storages.size(), c.storages);
    // The total is the sum over the storages: 2 of 4096 sectors give 8192.
    EXPECT_EQ(rebuilt.totalSectors, c.storages * c.storageSectors);
    EXPECT_FALSE(rebuilt.madeInnerFile);
    if (c.garbage) {
      // A backup is made only of a descriptor that is still there, so the removed case expects an
      // empty name and no file.
      EXPECT_EQ(rebuilt.backup, "DiskDescriptor.xml.bad");
      EXPECT_EQ(ReadFileBytes(dir / "disk1.hdd" / "DiskDescriptor.xml.bad"),
                Bytes({'g', 'a', 'r', 'b', 'a', 'g', 'e', '\n'}));
    } else {
      EXPECT_EQ(rebuilt.backup, "");
      EXPECT_FALSE(fs::exists(dir / "disk1.hdd" / "DiskDescriptor.xml.bad"));
    }

    // What the new document says, as the reader reads it.
    DiskDescriptor value;
    ASSERT_TRUE(ParseFile(descriptor, &value));
    EXPECT_EQ(value.totalSectors, c.storages * c.storageSectors);
    EXPECT_EQ(value.name, "disk1");
    // The expected geometry depends on the kind of image: 63 sectors per track for plain ones, 32
    // for expanding ones.
    EXPECT_EQ(value.sectorsPerTrack, c.plain ? 63u : 32u);
    ASSERT_EQ(value.storages.GetCount(), static_cast<int32_t>(c.storages));
    for (uint32_t s = 0; s < c.storages; ++s) {
      tag_ParallelsDiskStorageData storage;
      value.storages.GetAt(static_cast<int32_t>(s), &storage);
      // The storages must cover the disk without a gap, and the extent is an end sector, not a
      // length: with 2048 sectors each, storage 1 starts at 2048 and has extent 4096.
      EXPECT_EQ(storage.start, s * c.storageSectors);
      EXPECT_EQ(storage.extent, (s + 1) * c.storageSectors);
      // An expanding image gives its block size in its header. A plain one has no such header, and
      // both plain cases expect 2048.
      EXPECT_EQ(storage.blockSize, static_cast<int32_t>(c.blockSectors));
      tag_ParallelsDiskImageInfo image;
      ASSERT_EQ(storage.images->GetCount(), 1);
      storage.images->GetAt(0, &image);
      // With one snapshot the bundle has one image per storage, so the storage number is also the
      // index into its image list.
      EXPECT_EQ(std::string(image.fileName), bundle.images[s].first);
      EXPECT_EQ(image.type, c.plain ? IMAGE_PLAIN : IMAGE_COMPRESSED);
    }
    ASSERT_EQ(value.snapshots.GetCount(), 1);

    auto disk = HostDisk::Open(inner);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->TotalSectors(), c.storages * c.storageSectors);
    Bytes after;
    ASSERT_TRUE(disk->ReadAll(&after));
    EXPECT_TRUE(after == before);
    // Closed first, so that qemu-img checks images nobody holds open.
    disk.reset();
#ifndef _WIN32
    // A plain image is bare sectors with no tables to check, so only expanding ones go to
    // qemu-img.
    if (!c.plain) {
      for (const fs::path& image : bundle.ImagePaths(dir / "disk1.hdd")) {
        std::string report;
        EXPECT_EQ(QemuImgCheck(image, &report), 0) << report;
      }
    }
#endif
  }
}

// A disk the library created and wrote, its descriptor gone: the new one
// takes writes again, and a second rebuild keeps the first backup.
TEST(DescriptorRebuild, ACreatedDiskTakesWritesAfterwardsAndEveryBackupIsKept) {
  TempDir dir;
  fs::create_directory(dir / "made.hdd");
  const fs::path inner = dir / "made.hdd" / "made.hdd";
  const WString widePath = ToWide(inner);
  ASSERT_EQ(CreateLumoFile(reinterpret_cast<const LumoPathChar*>(widePath.c_str()), nullptr, 8192,
                           0, 0, nullptr, nullptr, nullptr),
            1);
  const Bytes data = Pattern(7, 0, 2048);
  {
    auto disk = HostDisk::Open(inner);
    ASSERT_TRUE(disk);
    // Covers sectors 1000 to 3047, which are read back after the rebuild.
    ASSERT_TRUE(disk->Write(1000, data));
  }
  const fs::path descriptor = dir / "made.hdd" / kDescriptor;
  // The first backup name is taken on purpose, so the rebuild has to move on to ".bad.1" and leave
  // this file as it is.
  WriteFileText(dir / "made.hdd" / "DiskDescriptor.xml.bad", "an older backup");
  // Starts like a real descriptor but ends early, so it must count as unreadable and not as valid.
  WriteFileText(descriptor, "<Parallels_disk_image>cut off");
  fs::remove(inner);  // the inner file went too

  lumo::DescriptorRebuild rebuilt;
  std::string problem;
  ASSERT_TRUE(Rebuild(descriptor, &rebuilt, &problem)) << problem;
  EXPECT_TRUE(rebuilt.madeInnerFile);
  EXPECT_TRUE(fs::exists(inner));
  EXPECT_EQ(fs::file_size(inner), 0u);
  EXPECT_EQ(rebuilt.backup, "DiskDescriptor.xml.bad.1");
  EXPECT_EQ(ReadFileBytes(dir / "made.hdd" / "DiskDescriptor.xml.bad"),
            Bytes({'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'b', 'a', 'c', 'k', 'u', 'p'}));
  EXPECT_FALSE(fs::exists(dir / "made.hdd" / "DiskDescriptor.xml.new"));

  auto disk = HostDisk::Open(inner);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->TotalSectors(), 8192u);
  Bytes read;
  ASSERT_TRUE(disk->Read(1000, 2048, &read));
  EXPECT_TRUE(read == data);
  // Sector 6000 lies outside the range written before the loss, so this shows that the rebuilt
  // disk takes new data and not only rewrites.
  ASSERT_TRUE(disk->Write(6000, Pattern(8, 0, 16)));
  ASSERT_TRUE(disk->Read(6000, 16, &read));
  EXPECT_TRUE(read == Pattern(8, 0, 16));
}

// What the images cannot prove is refused, and nothing in the bundle changes.
TEST(DescriptorRebuild, RefusesWhatTheImagesCannotProve) {
  // `damage` gets a healthy bundle and brings it into the state to be refused; `problemHas` is a
  // fragment the reason must contain, so the rest of the wording may change.
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> damage;
    const char* problemHas;
  };
  const Case cases[] = {
      {"a snapshot chain",
       [](const fs::path& b) {
         // Two snapshots give each storage two images, and with the descriptor unreadable nothing
         // tells which is the parent.
         BundleShape shape;
         shape.shots = {lumo::kBaseSnapshotGuid, kGuidA};
         fs::remove_all(b);
         shape.Build().Write(b);
         WriteFileText(b / kDescriptor, "garbage");
       },
       "nothing records which is the parent"},
      {"no images",
       [](const fs::path& b) {
         for (const fs::path& image : BundleShape().Build().ImagePaths(b)) fs::remove(image);
         fs::remove(b / kDescriptor);
       },
       "no image files"},
      {"a valid descriptor", [](const fs::path&) {}, "reads as a valid descriptor"},
      {"a missing storage",
       [](const fs::path& b) {
         BundleShape shape;
         shape.storages = 3;
         fs::remove_all(b);
         shape.Build().Write(b);
         // Removes the middle image of three, so storages 0 and 2 remain and the gap at 1 must be
         // noticed from the file names.
         fs::remove(shape.Build().ImagePaths(b)[1]);
         fs::remove(b / kDescriptor);
       },
       "storage 1 of {5fbaabe3-6958-40ff-92a7-860e329aab41} has no image (disk1.hdd.1."},
      {"two disks' images",
       [](const fs::path& b) {
         // An image with another base name beside those of disk1.hdd makes the folder hold two
         // disks' files.
         WriteFileBytes(b / PieceName("other.hdd", 0, kGuidB), ExpandingImage{}.Build());
         WriteFileText(b / kDescriptor, "garbage");
       },
       "images of 2 disks"},
      {"a header the library refuses",
       [](const fs::path& b) {
         // Only the version is out of the ordinary; the image keeps its right name, so the refusal
         // has to come from reading the header.
         ExpandingImage future;
         future.version = 3;
         future.totalSectors = 2048;
         WriteFileBytes(BundleShape().Build().ImagePaths(b).front(), future.Build());
         fs::remove(b / kDescriptor);
       },
       "header the library refuses (version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path bundle = dir / "disk1.hdd";
    BundleShape().Build().Write(bundle);
    c.damage(bundle);
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& entry : fs::directory_iterator(bundle)) {
      files.push_back({entry.path().filename().string(), ReadFileBytes(entry.path())});
    }
    // A directory iterator gives no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());

    ErrorCell cell;
    lumo::DescriptorRebuild rebuilt;
    std::string problem;
    EXPECT_FALSE(Rebuild(bundle, &rebuilt, &problem));
    EXPECT_NE(problem.find(c.problemHas), std::string::npos) << problem;
    EXPECT_EQ(cell.value(), static_cast<int32_t>(ERR_OPEN_FAILED));
    std::vector<std::pair<std::string, Bytes>> after;
    for (const auto& entry : fs::directory_iterator(bundle)) {
      after.push_back({entry.path().filename().string(), ReadFileBytes(entry.path())});
    }
    std::sort(after.begin(), after.end());
    // Names and contents are both compared, so a stray backup, temporary file or newly made inner
    // file would fail the case as well as a changed one.
    EXPECT_TRUE(after == files);
  }
}

// A program holding the descriptor keeps it from being replaced: the
// failure says so, and the old text is still there, twice.
TEST(DescriptorRebuild, AFailedReplacementLosesNothingAndSaysWhatWasDone) {
  TempDir dir;
  const fs::path bundle = dir / "disk1.hdd";
  BundleShape().Build().Write(bundle);
  WriteFileText(bundle / kDescriptor, "garbage");
  const WString descriptor = ToWide(bundle / kDescriptor);
  // Sharing only for reading lets the rebuild read and copy the old text but not put a new file in
  // its place, so it fails after the backup is made.
  HANDLE held = CreateFileW(descriptor.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ErrorCell cell;
  lumo::DescriptorRebuild rebuilt;
  std::string problem;
  EXPECT_FALSE(Rebuild(bundle, &rebuilt, &problem));
  CloseHandle(held);
  EXPECT_NE(problem.find("could not be written"), std::string::npos) << problem;
  EXPECT_NE(problem.find("the old one is kept as DiskDescriptor.xml.bad"), std::string::npos)
      << problem;
  // The code is whatever the system gave for the failed replacement, so only its presence is
  // checked.
  EXPECT_NE(cell.value(), 0);
  const Bytes garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e'};
  EXPECT_EQ(ReadFileBytes(bundle / kDescriptor), garbage);
  EXPECT_EQ(ReadFileBytes(bundle / "DiskDescriptor.xml.bad"), garbage);
  EXPECT_FALSE(fs::exists(bundle / "DiskDescriptor.xml.new"));
}

// The reason names every series and its files.
TEST(DescriptorRebuild, AChainRefusalNamesEachSeriesAndItsFiles) {
  TempDir dir;
  BundleShape shape;
  // Two storages with two snapshots make four images in two series, and the reason must name all
  // four.
  shape.storages = 2;
  shape.shots = {lumo::kBaseSnapshotGuid, kGuidA};
  const fs::path bundle = dir / "disk1.hdd";
  shape.Build().Write(bundle);
  fs::remove(bundle / kDescriptor);
  lumo::DescriptorRebuild rebuilt;
  std::string problem;
  ASSERT_FALSE(Rebuild(bundle, &rebuilt, &problem));
  for (const auto& image : shape.Build().images) {
    EXPECT_NE(problem.find(image.first), std::string::npos) << problem;
  }
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // reason begins with the count of series.
  EXPECT_EQ(problem.rfind("2 series of images, ", 0), 0u) << problem;
  EXPECT_FALSE(fs::exists(bundle / kDescriptor));
}

}  // namespace
}  // namespace lumo_test
