/*
 * Checks that reading a descriptor piece by piece, on the spans FindChildSpans reports, gives the
 * same result as parsing the whole document. Small builders put together descriptor texts, and a
 * table pairs each text with what the scan, both parsers and the storage count should yield.
 * Accepted texts are then compared through DescriptorDifference. A second test changes one part of
 * a descriptor at a time to show that this comparison notices it.
 */
#include "descriptor/child_spans.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descriptor/descriptor_reader.h"
#include "tests/descriptor_difference.h"

namespace {

const char kParameters[] =
    "<Disk_Parameters><Disk_size>8</Disk_size><UID>{33221100-5544-7766-8899-aabbccddeeff}</UID>"
    "<Name>n</Name></Disk_Parameters>";
const char kSnapshots[] =
    "<Snapshots><Shot><GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>"
    "<ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID></Shot></Snapshots>";

// Covers two sectors from `start` with a block size of 2, so Storage(0) and Storage(2) adjoin, and
// names its file after the start, such as f2.hds. `inside` lands after the Image; `attributes`
// must bring its own leading space.
std::string Storage(int start, const std::string& inside = "", const std::string& attributes = "") {
  const std::string s = std::to_string(start);
  return "<Storage" + attributes + ">\n  <Start>" + s + "</Start><End>" +
         std::to_string(start + 2) + "</End><Blocksize>2</Blocksize>\n  <Image>" +
         "<GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID><Type>Plain</Type><File>f" + s +
         ".hds</File></Image>" + inside + "</Storage>\n";
}

std::string Data(const std::string& inside) {
  return "<StorageData>\n" + inside + "</StorageData>";
}

// `storageData` stands where StorageData does; `first` opens the root's
// content, `last` closes it.
std::string Document(const std::string& storageData,
                     const std::string& head = "<?xml version=\"1.0\"?>",
                     const std::string& first = "", const std::string& last = "") {
  return head + "\n<Parallels_disk_image Version=\"1.0\">" + first + kParameters + storageData +
         kSnapshots + last + "</Parallels_disk_image>\n";
}

// Whatever the text, the piecewise parse accepts what the whole-document
// parse accepts and reads the same descriptor; `piecewise` says whether the
// scan let it go piece by piece or it fell back to the whole document.
TEST(ChildSpans, PiecewiseParseEqualsWholeParse) {
  // 97 levels inside a storage reach the parser's depth limit in place, not
  // in the storage parsed alone.
  std::string deep;
  // In place the levels add up to 3 + 97 = 100, counting the root, StorageData and Storage; parsed
  // alone the storage reaches only 98. The scan gives up much earlier, at 32 open elements, so the
  // whole parse decides.
  for (int i = 0; i < 97; ++i) deep = "<a>" + deep + "</a>";
  // The scan looks at raw bytes and decodes nothing: a bare ">" is text and "&lt;" opens no tag.
  // After decoding, Start is 2, End is 4 and File is "x</Storage>A".
  const std::string entities =
      "a > b &amp; &bogus;<Storage><Start>&#50;</Start><End>&#x34;</End><Image>"
      "<GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID><File>x&lt;/Storage&gt;&#65;</File>"
      "</Image></Storage>";
  // The parser stops at a NUL byte; here one would fall between the pieces.
  const std::string withNul = Document(Data(Storage(0) + std::string(1, '\0') + Storage(2)));
  struct Case {
    const char* what;
    // A std::string and not a C string, since one case holds a NUL byte and must keep its full
    // size.
    std::string text;
    // Independent of `accepted`. A DOCTYPE stops the scan although the parser takes it, and a
    // repeated attribute passes the scan although the parser refuses it.
    bool piecewise;
    bool accepted;
    int storages;  // when accepted
  } cases[] = {
      {"plain", Document(Data(Storage(0) + Storage(2))), true, true, 2},
      {"a comment holding end and start tags",
       Document(Data(Storage(0) + "<!-- </StorageData> <Storage> -->" + Storage(2))), true, true,
       2},
      {"CDATA holding end tags",
       Document(Data(Storage(0, "<![CDATA[</Storage></StorageData>]]>") + Storage(2))), true, true,
       2},
      {"attribute values holding > and end tags",
       Document(Data(Storage(0, "", " a=\"></Storage>\" b='/>\"'") + Storage(2))), true, true, 2},
      {"an element of the same name inside a storage", Document(Data(Storage(0, Storage(4)))), true,
       true, 1},
      {"text with > and entities", Document(Data(entities)), true, true, 1},
      {"a self-closed storage", Document(Data("<Storage/>" + Storage(0))), true, true, 2},
      {"StorageData elsewhere before the root's",
       Document(Data(Storage(0)), "<!-- <StorageData> -->",
                "<Extra><StorageData>" + Storage(4) + Storage(6) + "</StorageData></Extra>"),
       true, true, 1},
      {"two StorageData elements", Document(Data(Storage(0)) + Data(Storage(2) + Storage(4))), true,
       true, 1},
      {"no StorageData", Document(""), false, false, 0},
      {"an empty StorageData", Document("<StorageData/>"), false, true, 0},
      {"a DOCTYPE", Document(Data(Storage(0)), "<!DOCTYPE x [<!ENTITY e \">\">]>"), false, true, 1},
      {"a space after <", Document(Data("< Storage></Storage>")), false, true, 1},
      {"a mismatched end tag", Document(Data("<Storage><Start>0</Start></Storag>")), false, false,
       0},
      {"a repeated attribute", Document(Data(Storage(0) + Storage(2, "", " a='1' a='2'"))), true,
       false, 0},
      {"a File text too long",
       Document(Data(Storage(0, "<Image><File>" + std::string(300, 'f') + "</File></Image>"))),
       true, false, 0},
      {"a declaration inside StorageData", Document(Data("<?pi x?>" + Storage(0))), false, false,
       0},
      {"an unclosed comment", Document(Data(Storage(0) + "<!-- ")), false, false, 0},
      {"a NUL byte", withNul, false, false, 0},
      {"nesting refused in place but not alone", Document(Data(Storage(0, deep))), false, false, 0},
      {"a fault after StorageData", Document(Data(Storage(0)), "", "", "<x></y>"), true, false, 0},
  };
  for (const Case& c : cases) {
    lumo::ChildSpans spans;
    EXPECT_EQ(lumo::FindChildSpans(c.text, "StorageData", &spans), c.piecewise) << c.what;
    DiskDescriptor whole, piecewise;
    EXPECT_EQ(ParseWholeDescriptor(c.text.data(), c.text.size(), &whole), c.accepted) << c.what;
    // Stops the test on a mismatch, because the two descriptors can be compared only when both
    // parses succeeded.
    ASSERT_EQ(ParseDescriptor(c.text.data(), c.text.size(), &piecewise), c.accepted) << c.what;
    if (!c.accepted) continue;
    // Guards against both parses being wrong in the same way. Only direct children of the root's
    // first StorageData count: a nested Storage adds nothing, a self-closed one counts.
    EXPECT_EQ(piecewise.storages.GetCount(), c.storages) << c.what;
    EXPECT_EQ(lumo_test::DescriptorDifference(whole, piecewise), "") << c.what;
  }
}

// The comparison above must see a change in any part of a descriptor.
TEST(ChildSpans, DifferenceSeesEachPart) {
  const std::string base = Document(Data(Storage(0) + Storage(2)));
  // Each replacement leaves a text the reader still accepts, so a difference can come only from
  // the changed value.
  const std::pair<const char*, const char*> changes[] = {
      {"<Disk_size>8", "<Disk_size>9"}, {"<Name>n", "<Name>m"},
      {"<Start>2", "<Start>3"},         {"f2.hds", "g2.hds"},
      {"{5fbaabe3", "{5fbaabe4"},       {"{00000000", "{00000001"},
  };
  DiskDescriptor original;
  ASSERT_TRUE(ParseDescriptor(base.data(), base.size(), &original));
  for (const auto& [from, to] : changes) {
    std::string text = base;
    // rfind takes the last match, so "{5fbaabe3" changes the GUID in the Shot and not the one in
    // an Image. A pattern that is absent makes replace throw instead of passing unnoticed.
    text.replace(text.rfind(from), std::strlen(from), to);
    DiskDescriptor changed;
    ASSERT_TRUE(ParseDescriptor(text.data(), text.size(), &changed)) << to;
    EXPECT_NE(lumo_test::DescriptorDifference(original, changed), "") << to;
  }
}

}  // namespace
