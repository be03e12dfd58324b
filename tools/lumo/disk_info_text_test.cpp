/*
 * Checks the text made from disk records built in memory, without a disk file. Record fills a
 * record from a name, flags and a sector count. The first test pins the whole output for one
 * record, so a change to a label, the padding or the order of lines shows there; the second varies
 * name and flags and looks only for fragments.
 */
#include "tools/lumo/disk_info_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumo_cli {
namespace {

IODiskInfo Record(const std::u16string& name, uint16_t flags, uint64_t sectors) {
  IODiskInfo info;
  // Zeroing first ends the name, which is copied in below without a terminator.
  std::memset(&info, 0, sizeof info);
  info.magic = 1023;
  info.version = 1;
  info.flags = flags;
  info.totalSectors = sectors;
  info.heads = 16;
  info.sectorsPerTrack = 32;
  // Keeps the geometry in step with the size: 3991552 / 16 / 32 gives the 7796 cylinders expected
  // below.
  info.cylinders = sectors / 16 / 32;
  info.logicalSectorSize = 512;
  info.physicalSectorSize = 4096;
  // Two bytes for each UTF-16 unit; the length is not checked, so names passed in must be shorter
  // than the field.
  std::memcpy(reinterpret_cast<char*>(&info) + offsetof(IODiskInfo, name), name.data(),
              name.size() * 2);
  return info;
}

TEST(DescribeDiskInfo, TellsEveryPropertyOfASplitBaseDisk) {
  const IODiskInfo info =
      Record(u"disk1.hdd - {5fbaabe3-6958-40ff-92a7-860e329aab41}", 3 | 32 | 256, 3991552);
  const DiskName name = SplitDiskName(info);
  EXPECT_EQ(name.name, "disk1.hdd");
  EXPECT_EQ(name.snapshotGuid, "{5fbaabe3-6958-40ff-92a7-860e329aab41}");
  // The flags 3 | 32 | 256 add up to 291, printed as 0x0123.
  EXPECT_EQ(DescribeDiskInfo(info, "/d/disk1.hdd/disk1.hdd"),
            "path:         /d/disk1.hdd/disk1.hdd\n"
            "name:         disk1.hdd\n"
            "size:         3991552 sectors (1.90 GiB)\n"
            "sector size:  512 bytes logical, 4096 bytes physical\n"
            "geometry:     7796 cylinders, 16 heads, 32 sectors per track\n"
            "kind:         expanding (blocks are stored as they are written)\n"
            "snapshot:     {5fbaabe3-6958-40ff-92a7-860e329aab41} (the base snapshot)\n"
            "split:        yes (more than one storage)\n"
            "flags:        0x0123 (1+2 always set, 32 expanding, 256 split)\n");
}

TEST(DescribeDiskInfo, KindSnapshotAndSplitFollowTheFlags) {
  struct Case {
    std::u16string name;
    uint16_t flags;
    const char* kind;
    const char* snapshot;
    const char* split;
  } cases[] = {
      {u"a.hdd - {00000000-1111-2222-3333-444444444444}", 3 | 64 | 128, "kind:         plain",
       "(a later snapshot, with a parent)", "split:        no"},
      {u"lone.hds", 3 | 32, "kind:         expanding", "none named", "split:        no"},
      {u"series.hdd", 3 | 32 | 256, "kind:         expanding", "none named", "split:        yes"},
      // " - " followed by something that is no GUID stays part of the name.
      {u"odd - name", 3, "kind:         unknown", "none named", "split:        no"},
  };
  for (const Case& c : cases) {
    // The size is the same throughout, since the lines looked for depend on name and flags alone.
    const std::string text = DescribeDiskInfo(Record(c.name, c.flags, 2048), "p");
    EXPECT_NE(text.find(c.kind), std::string::npos) << text;
    EXPECT_NE(text.find(c.snapshot), std::string::npos) << text;
    EXPECT_NE(text.find(c.split), std::string::npos) << text;
  }
  // The fragments above leave out the name line, so the uncut name is checked by itself.
  EXPECT_EQ(SplitDiskName(Record(u"odd - name", 3, 2048)).name, "odd - name");
}

}  // namespace
}  // namespace lumo_cli
