// Snapshots added to and removed from a descriptor that also holds what
// this library does not know: the chain and images read back as meant, and
// the unknown parts come through.
#include "descriptor/descriptor_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/guid.h"
#include "descriptor/descriptor_reader.h"
#include "tests/fixture.h"

namespace {

using lumo_test::kGuidA;
using lumo_test::kGuidB;

// Two storages, a base and snapshot A, and parts of a peer's own.
std::string PeerDescriptor() {
  lumo_test::Descriptor d;
  d.diskSize = 8192;
  for (int i = 0; i < 2; ++i) {
    lumo_test::DescriptorStorage s;
    // Two halves of the disk, 0 to 4096 and 4096 to 8192, holding base0 and a0, then base1 and a1.
    s.start = 4096u * i;
    s.end = s.start + 4096;
    s.images.push_back({lumo::kBaseSnapshotGuid, "Compressed", "base" + std::to_string(i)});
    s.images.push_back({kGuidA, "Compressed", "a" + std::to_string(i)});
    d.storages.push_back(s);
  }
  d.shots = {{lumo::kBaseSnapshotGuid, lumo::kNullGuid}, {kGuidA, lumo::kBaseSnapshotGuid}};
  std::string xml = d.Xml();
  // One unknown element goes inside a known one and another directly under the root. The escaped
  // ampersand shows whether text survives being decoded and escaped again. A missing marker would
  // make insert throw.
  xml.insert(xml.find("</Miscellaneous>"),
             "<PeerSetting note=\"x\">kept &amp; sound</PeerSetting>");
  xml.insert(xml.find("</Parallels_disk_image>"), "<PeerSection><Item>1</Item></PeerSection>\n");
  return xml;
}

struct Read {
  std::vector<std::string> chain;                // GUIDs, base first
  std::vector<std::vector<std::string>> images;  // per storage: "guid=file"
};

Read ReadBack(const std::string& text) {
  DiskDescriptor value;
  // EXPECT and not ASSERT, because gtest allows ASSERT only in functions that return void. The
  // text is shown on failure.
  EXPECT_TRUE(ParseDescriptor(text.data(), text.size(), &value)) << text;
  Read read;
  tag_ParallelsDiskSnapshots link;
  for (int32_t i = 0; i < value.snapshots.GetCount(); ++i) {
    value.snapshots.GetAt(i, &link);
    read.chain.push_back(link.guid);
  }
  tag_ParallelsDiskStorageData storage;
  tag_ParallelsDiskImageInfo image;
  for (int32_t i = 0; i < value.storages.GetCount(); ++i) {
    value.storages.GetAt(i, &storage);
    read.images.emplace_back();
    for (int32_t k = 0; k < storage.images->GetCount(); ++k) {
      storage.images->GetAt(k, &image);
      read.images.back().push_back(std::string(image.guid) + "=" + image.fileName);
    }
  }
  return read;
}

void ExpectPeerPartsKept(const std::string& text) {
  EXPECT_NE(text.find("<PeerSetting note=\"x\">kept &amp; sound</PeerSetting>"), std::string::npos)
      << text;
  // Only the inner element is searched for: the printer puts PeerSection and its Item on lines of
  // their own, so the one-line form inserted above no longer occurs.
  EXPECT_NE(text.find("<Item>1</Item>"), std::string::npos) << text;
}

TEST(DescriptorEdit, AddedSnapshotBecomesTheNewestWithAnImagePerStorage) {
  const std::string text = PeerDescriptor();
  std::string out;
  // One entry per storage, in storage order: b0 for the first half, b1 for the second.
  ASSERT_TRUE(AddSnapshotToDescriptor(
      text.data(), text.size(), kGuidB, kGuidA,
      {{kGuidB, IMAGE_COMPRESSED, "b0"}, {kGuidB, IMAGE_COMPRESSED, "b1"}}, &out));
  const Read read = ReadBack(out);
  EXPECT_EQ(read.chain, (std::vector<std::string>{lumo::kBaseSnapshotGuid, kGuidA, kGuidB}));
  const std::string base = lumo::kBaseSnapshotGuid;
  // The order matters as well as the content, since the new image must come after the last one
  // already there.
  EXPECT_EQ(read.images[0], (std::vector<std::string>{base + "=base0", std::string(kGuidA) + "=a0",
                                                      std::string(kGuidB) + "=b0"}));
  EXPECT_EQ(read.images[1].back(), std::string(kGuidB) + "=b1");
  ExpectPeerPartsKept(out);
  // Printed in the writer's indented form, declaration first.
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(out.find("\n            <Image>\n                <GUID>" + std::string(kGuidB)),
            std::string::npos)
      << out;
}

TEST(DescriptorEdit, RemovedSnapshotHandsItsParentToItsChild) {
  std::string three;
  const std::string text = PeerDescriptor();
  // Builds the chain base, A, B, which both cases start from.
  ASSERT_TRUE(AddSnapshotToDescriptor(
      text.data(), text.size(), kGuidB, kGuidA,
      {{kGuidB, IMAGE_COMPRESSED, "b0"}, {kGuidB, IMAGE_COMPRESSED, "b1"}}, &three));
  const std::string base = lumo::kBaseSnapshotGuid;
  // Removing A leaves a gap in the middle, so B must take the base as its parent. Removing the
  // base leaves A without a parent, so A must become the first of the chain.
  struct Case {
    const char* removed;
    std::vector<std::string> chain;
    std::vector<std::string> storage0;
  } cases[] = {
      {kGuidA, {base, kGuidB}, {base + "=base0", std::string(kGuidB) + "=b0"}},
      {lumo::kBaseSnapshotGuid,
       {kGuidA, kGuidB},
       {std::string(kGuidA) + "=a0", std::string(kGuidB) + "=b0"}},
  };
  for (const Case& c : cases) {
    std::string out;
    // GUIDs match without regard to case.
    std::string removed = c.removed;
    // Changes only the hex letters; braces, digits and hyphens stay as they are.
    for (char& ch : removed) ch = static_cast<char>(toupper(ch));
    // Works on `three` each time and not on the previous output, so the cases do not depend on
    // each other.
    ASSERT_TRUE(RemoveSnapshotFromDescriptor(three.data(), three.size(), removed, &out));
    const Read read = ReadBack(out);
    EXPECT_EQ(read.chain, c.chain) << c.removed;
    EXPECT_EQ(read.images[0], c.storage0) << c.removed;
    // The second storage had three images and must lose exactly one, which shows that the removal
    // does not stop at the first storage.
    EXPECT_EQ(read.images[1].size(), 2u);
    ExpectPeerPartsKept(out);
  }
}

TEST(DescriptorEdit, RefusesWhatIsNotADescriptorOrDoesNotFit) {
  const std::string text = PeerDescriptor();
  // A marker that each refused call below must leave in place; the last line checks it once for
  // all of them.
  std::string out = "untouched";
  // Well-formed XML, but no descriptor, so it is the reader that refuses it.
  EXPECT_FALSE(AddSnapshotToDescriptor("<a/>", 4, kGuidB, kGuidA, {}, &out));
  // One entry for two storages.
  EXPECT_FALSE(AddSnapshotToDescriptor(text.data(), text.size(), kGuidB, kGuidA,
                                       {{kGuidB, IMAGE_COMPRESSED, "b0"}}, &out));
  // B was never added to this text, so no Shot matches.
  EXPECT_FALSE(RemoveSnapshotFromDescriptor(text.data(), text.size(), kGuidB, &out));
  EXPECT_FALSE(RemoveSnapshotFromDescriptor("not xml", 7, kGuidA, &out));
  // A second child of the base: removing the base would cut that branch off.
  std::string branched;
  // Two entries without a file name satisfy the count and add no images; only the Shot is new. The
  // base now has both A and B as children.
  ASSERT_TRUE(AddSnapshotToDescriptor(text.data(), text.size(), kGuidB, lumo::kBaseSnapshotGuid,
                                      {{}, {}}, &branched));
  // Both Shots name the base as parent, so the second match makes the removal return false.
  EXPECT_FALSE(RemoveSnapshotFromDescriptor(branched.data(), branched.size(),
                                            lumo::kBaseSnapshotGuid, &out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
