// A descriptor resized in its document: sizes, geometry and storages read
// back as meant, and what this library does not know comes through.
#include "descriptor/descriptor_resize.h"

#include <gtest/gtest.h>

#include <string>

#include "common/guid.h"
#include "descriptor/descriptor_reader.h"
#include "tests/fixture.h"

namespace {

// Two storages of 4096 sectors, and a peer's own setting.
std::string TwoStorages() {
  lumo_test::Descriptor d;
  d.diskSize = 8192;
  d.cylinders = 16;
  for (int i = 0; i < 2; ++i) {
    lumo_test::DescriptorStorage s;
    s.start = 4096u * i;
    s.end = s.start + 4096;
    // Both storages use the same snapshot GUID, so the file names base0 and base1 are what tells
    // them apart in the results.
    s.images.push_back({lumo::kBaseSnapshotGuid, "Compressed", "base" + std::to_string(i)});
    d.storages.push_back(s);
  }
  d.shots = {{lumo::kBaseSnapshotGuid, lumo::kNullGuid}};
  std::string xml = d.Xml();
  // The extra element goes just before the closing tag, inside Miscellaneous, which the reader
  // does not look into. Only an edit made in the tree itself can carry it through.
  xml.insert(xml.find("</Miscellaneous>"), "<PeerSetting>kept</PeerSetting>");
  return xml;
}

// "start-end:file" for every storage.
std::string Storages(const DiskDescriptor& value) {
  std::string out;
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo image;
  for (int32_t i = 0; i < value.storages.GetCount(); ++i) {
    value.storages.GetAt(i, &storage);
    // After reading, extent holds the End value, so it is printed as it is, without adding start.
    out += std::to_string(storage.start) + "-" + std::to_string(storage.extent);
    for (int32_t k = 0; k < storage.images->GetCount(); ++k) {
      storage.images->GetAt(k, &image);
      out += std::string(":") + image.fileName;
    }
    out += " ";
  }
  return out;
}

TEST(DescriptorResize, SizesAndStoragesChangeAndTheRestStays) {
  struct Case {
    const char* name;
    size_t kept;
    uint64_t lastEnd;
    bool addPiece;
    const char* storages;
  } cases[] = {
      {"last storage grows", 2, 10240, false, "0-4096:base0 4096-10240:base1 "},
      {"a piece is added", 2, 8192, true, "0-4096:base0 4096-8192:base1 8192-12288:new2 "},
      {"a storage is dropped", 1, 2048, false, "0-2048:base0 "},
  };
  const std::string text = TwoStorages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorSizeEdit edit;
    edit.keptStorages = c.kept;
    edit.lastEnd = c.lastEnd;
    // The disk ends where its last storage ends: at 12288 when a piece is appended after 8192,
    // otherwise at lastEnd.
    edit.diskSectors = c.addPiece ? 12288 : c.lastEnd;
    // With 16 heads and 32 sectors a cylinder has 512 sectors, so 10240, 12288 and 2048 sectors
    // give 20, 24 and 4 cylinders without a remainder.
    edit.cylinders = edit.diskSectors / 16 / 32;
    edit.heads = 16;
    edit.sectorsPerTrack = 32;
    if (c.addPiece) {
      edit.added.push_back(
          {8192, 12288, 2048, {{lumo::kBaseSnapshotGuid, IMAGE_COMPRESSED, "new2"}}});
    }
    std::string out;
    ASSERT_TRUE(ResizeDescriptor(text.data(), text.size(), edit, &out));
    DiskDescriptor value;
    // The result is read back through the reader, so it must still be a complete descriptor and
    // not merely contain the new numbers.
    ASSERT_TRUE(ParseDescriptor(out.data(), out.size(), &value)) << out;
    EXPECT_EQ(value.totalSectors, edit.diskSectors);
    EXPECT_EQ(value.cylinders, edit.diskSectors / 16 / 32);
    EXPECT_EQ(Storages(value), c.storages);
    EXPECT_NE(out.find("<PeerSetting>kept</PeerSetting>"), std::string::npos) << out;
  }
  DescriptorSizeEdit tooMany;
  // The text has two storages, so keeping three must fail.
  tooMany.keptStorages = 3;
  std::string out;
  EXPECT_FALSE(ResizeDescriptor(text.data(), text.size(), tooMany, &out));
  // The default edit keeps no storages, so the count check cannot be what fails; the refusal comes
  // from parsing the 9 characters.
  EXPECT_FALSE(ResizeDescriptor("<nonsense", 9, DescriptorSizeEdit{}, &out));
}

}  // namespace
