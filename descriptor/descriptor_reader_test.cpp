/*
 * Checks the reader from single values up to a whole document. The first two tests build small XML
 * trees and call GetChildInt and GetChildText directly, which pins down the trimming, number and
 * length rules behind the fields read through them. The last test sends one descriptor through
 * ParseDescriptor and PrintDescriptor and compares the texts, so a change on either side shows
 * there. The tests share no state.
 */
#include "descriptor/descriptor_reader.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <string>

#include "common/guid.h"
#include "descriptor/descriptor_writer.h"

namespace {

// The two long values around 2^64 - 1 sit on either side of the overflow test in the reader. With
// 1844674407370955161 gathered, a last digit 5 still passes, since (UINT64_MAX - 5) / 10 is that
// same number, while a last digit 6 gives a limit one lower and the result saturates. Saturation
// returns before the sign is applied, so the long negative number also gives UINT64_MAX, whereas
// "-1" wraps to it.
TEST(DescriptorElements, IntegerForms) {
  struct Case {
    // Markup is allowed here. A leading comment or a nested element makes the first child
    // something other than text, which reads as 0, and a character reference is decoded before the
    // digits are looked at, so "&#x34;2" is 42.
    const char* content;
    uint64_t value;
  } cases[] = {
      {"1024", 1024},
      {"  1024\t", 1024},
      {"\t\n 77", 77},
      {"1024MB", 1024},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"<!--note-->5", 0},
      {"<b>5</b>", 0},
      {"+5", 5},
      {"-1", UINT64_MAX},
      {"-2", UINT64_MAX - 1},
      {"- 1", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
      {"-99999999999999999999999", UINT64_MAX},
      {"0007", 7},
      {"&#x34;2", 42},
  };
  for (const Case& c : cases) {
    tinyxml2::XMLDocument doc;
    // The second N holds 9, so a lookup that went past an empty or unreadable first N would return
    // 9 instead of 0.
    const std::string xml = std::string("<p><N>") + c.content + "</N><N>9</N></p>";
    ASSERT_EQ(doc.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << c.content;
    EXPECT_EQ(GetChildInt(doc.FirstChildElement(), "N"), c.value) << "'" << c.content << "'";
    // Element names are matched with regard to case, so "n" finds nothing and gives 0.
    EXPECT_EQ(GetChildInt(doc.FirstChildElement(), "n"), 0u);
  }
  EXPECT_EQ(GetChildInt(nullptr, "N"), 0u);
}

TEST(DescriptorElements, TextForms) {
  tinyxml2::XMLDocument doc;
  const char xml[] = "<p><T> \t a&amp;b \t </T><L>\nx\n</L><E></E><F>abcdefg</F></p>";
  ASSERT_EQ(doc.Parse(xml, sizeof xml - 1), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* p = doc.FirstChildElement();
  char out[8];
  // The fill character shows whether a call wrote to the buffer; a result other than kCopied must
  // leave it in place.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(GetChildText(p, "missing", out, sizeof out), TextCopy::kMissing);
  EXPECT_EQ(out[0], '#');
  // The entity is decoded by the parser and the blanks are trimmed afterwards, so four bytes with
  // the terminator are enough.
  EXPECT_EQ(GetChildText(p, "T", out, sizeof out), TextCopy::kCopied);
  EXPECT_STREQ(out, "a&b");
  EXPECT_EQ(GetChildText(p, "L", out, sizeof out), TextCopy::kCopied);
  EXPECT_STREQ(out, "\nx\n");  // only spaces and tabs are trimmed
  // An element that exists but has no text counts as copied and gives an empty string; kMissing is
  // kept for an absent element.
  EXPECT_EQ(GetChildText(p, "E", out, sizeof out), TextCopy::kCopied);
  EXPECT_STREQ(out, "");
  // Seven characters and the terminator fill 8 bytes exactly. With 7 bytes the terminator has no
  // room, and the text is refused rather than cut.
  EXPECT_EQ(GetChildText(p, "F", out, 8), TextCopy::kCopied);
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(GetChildText(p, "F", out, 7), TextCopy::kTooLong);
  EXPECT_EQ(out[0], '#');
}

// The codec alone: a document read into a value and printed again gives the
// same text, for a disk with two storages and a two-link chain.
TEST(DescriptorCodec, ValueRoundTrip) {
  // Padding, Engine and SuspendState are not taken from the text by the reader, so the writer has
  // to supply these values itself for the comparison to hold. The layout counts too: indentation,
  // element order and the empty Data pair must all match.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Parallels_disk_image Version=\"1.0\">\n"
      "    <Disk_Parameters>\n"
      "        <Disk_size>8192</Disk_size>\n"
      "        <Cylinders>16</Cylinders>\n"
      "        <PhysicalSectorSize>4096</PhysicalSectorSize>\n"
      "        <LogicSectorSize>512</LogicSectorSize>\n"
      "        <Heads>16</Heads>\n"
      "        <Sectors>32</Sectors>\n"
      "        <Padding>0</Padding>\n"
      "        <Encryption>\n"
      "            <Engine>{00000000-0000-0000-0000-000000000000}</Engine>\n"
      "            <Data></Data>\n"
      "        </Encryption>\n"
      "        <UID>{33221100-5544-7766-8899-aabbccddeeff}</UID>\n"
      "        <Name>two</Name>\n"
      "        <Miscellaneous>\n"
      "            <SuspendState>0</SuspendState>\n"
      "        </Miscellaneous>\n"
      "    </Disk_Parameters>\n"
      "    <StorageData>\n"
      "        <Storage>\n"
      "            <Start>0</Start>\n"
      "            <End>4096</End>\n"
      "            <Blocksize>2048</Blocksize>\n"
      "            <Image>\n"
      "                <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>\n"
      "                <Type>Compressed</Type>\n"
      "                <File>two.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds</File>\n"
      "            </Image>\n"
      "            <Image>\n"
      "                <GUID>{11111111-2222-3333-4444-555555555555}</GUID>\n"
      "                <Type>Plain</Type>\n"
      "                <File>two.hdd.0.{11111111-2222-3333-4444-555555555555}.hds</File>\n"
      "            </Image>\n"
      "        </Storage>\n"
      "    </StorageData>\n"
      "    <Snapshots>\n"
      "        <Shot>\n"
      "            <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</GUID>\n"
      "            <ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID>\n"
      "        </Shot>\n"
      "        <Shot>\n"
      "            <GUID>{11111111-2222-3333-4444-555555555555}</GUID>\n"
      "            <ParentGUID>{5fbaabe3-6958-40ff-92a7-860e329aab41}</ParentGUID>\n"
      "        </Shot>\n"
      "    </Snapshots>\n"
      "</Parallels_disk_image>\n";
  DiskDescriptor value;
  ASSERT_TRUE(ParseDescriptor(text.data(), text.size(), &value));
  EXPECT_EQ(value.totalSectors, 8192u);
  EXPECT_EQ(value.physicalSectorSize, 4096u);
  EXPECT_EQ(value.uid, "{33221100-5544-7766-8899-aabbccddeeff}");
  EXPECT_EQ(value.name, "two");
  ASSERT_EQ(value.storages.GetCount(), 1);
  // The chain starts at the null GUID, finds the shot whose parent that is, then the shot that
  // names the first one as its parent: two links.
  ASSERT_EQ(value.snapshots.GetCount(), 2);

  // The writer takes storage extents as lengths.
  tag_ParallelsDiskStorageData storage;
  // The reader leaves the End value in extent, so it is turned into a length before printing.
  // Start is 0 here, so 4096 stays 4096.
  value.storages.GetAt(0, &storage);
  storage.extent -= storage.start;
  value.storages.SetAt(0, &storage);
  std::string printed;
  ASSERT_TRUE(PrintDescriptor(value, &printed));
  EXPECT_EQ(printed, text);

  // Half of the text leaves the root element unclosed, which is not well-formed XML.
  DiskDescriptor bad;
  EXPECT_FALSE(ParseDescriptor(text.data(), text.size() / 2, &bad));
}

}  // namespace
