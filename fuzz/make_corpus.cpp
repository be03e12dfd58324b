// Writes the seed corpora of the fuzz targets with the fixture builder:
//   lumo_fuzz_make_corpus <corpus directory>
// gives <dir>/image/*.hds and <dir>/descriptor/*.xml. The seeds are kept
// small (small blocks, data right after the table) so that mutations are
// cheap; each shows one feature the readers must handle.
#include <cstdio>
#include <string>

#include "common/guid.h"
#include "tests/fixture.h"

namespace {

using lumo_test::Bytes;
using lumo_test::Descriptor;
using lumo_test::ExpandingImage;
using lumo_test::Pattern;
namespace fs = lumo_test::fs;

using lumo::kNullGuid;
// The fuzz target's bundle holds these files.
const char kBaseFile[] = "disk.hdd.0.{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}.hds";
const char kChildFile[] = "disk.hdd.0.{bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb}.hds";
const char kPlainFile[] = "disk.hdd.1.{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}.hds";

ExpandingImage Small(uint32_t blockSectors, uint64_t totalSectors) {
  ExpandingImage image;
  image.sectorsPerBlock = blockSectors;
  image.totalSectors = totalSectors;
  image.dataOffset = 1;
  return image;
}

void ImageSeeds(const fs::path& dir) {
  ExpandingImage a = Small(16, 128);
  a.blocks = {{0, Pattern(1, 0, 16)}, {3, Pattern(1, 48, 16)}};
  lumo_test::WriteFileBytes(dir / "expanding.hds", a.Build());

  ExpandingImage empty = a;
  empty.flags = 1;
  lumo_test::WriteFileBytes(dir / "empty-flag.hds", empty.Build());

  ExpandingImage inUse = a;
  inUse.inUse = 0x746F6E59;
  inUse.version = 0;
  lumo_test::WriteFileBytes(dir / "in-use.hds", inUse.Build());

  // Entries in whole blocks: the data area starts at block 1.
  ExpandingImage ext = Small(8, 64);
  ext.magic = "WithouFreSpacExt";
  ext.dataOffset = 8;
  ext.blocks = {{1, Pattern(2, 8, 8)}, {5, Pattern(2, 40, 8)}};
  lumo_test::WriteFileBytes(dir / "ext.hds", ext.Build());

  // No block size in the header, and a data offset left to be filled in.
  ExpandingImage noBlock = Small(0, 4096);
  noBlock.batEntries = 2;
  noBlock.headerDataOffset = 0;
  lumo_test::WriteFileBytes(dir / "no-block-size.hds", noBlock.Build());

  ExpandingImage fresh = Small(32, 256);
  fresh.flags = 1;
  lumo_test::WriteFileBytes(dir / "fresh.hds", fresh.Build());

  lumo_test::WriteFileBytes(dir / "plain.hds", Pattern(3, 0, 24));
  lumo_test::WriteFileBytes(dir / "short.hds", Bytes(15, 'W'));
}

void WriteDescriptor(const fs::path& dir, const std::string& name, const Descriptor& d) {
  lumo_test::WriteFileText(dir / (name + ".xml"), d.Xml());
}

void DescriptorSeeds(const fs::path& dir) {
  Descriptor base;
  base.diskSize = 64;
  base.storages = {{0, 64, 16, {{lumo_test::kGuidA, "Compressed", kBaseFile}}}};
  base.shots = {{lumo_test::kGuidA, kNullGuid}};
  WriteDescriptor(dir, "base", base);

  Descriptor chain = base;
  chain.storages[0].images.push_back({lumo_test::kGuidB, "Compressed", kChildFile});
  chain.shots.push_back({lumo_test::kGuidB, lumo_test::kGuidA});
  WriteDescriptor(dir, "chain", chain);

  Descriptor split = base;
  split.diskSize = 128;
  split.storages.push_back({64, 128, 16, {{lumo_test::kGuidA, "Plain", kPlainFile}}});
  WriteDescriptor(dir, "split", split);

  Descriptor escape = base;
  escape.storages[0].images[0].file = "../victim.hds";
  WriteDescriptor(dir, "escape", escape);

  Descriptor noSize = chain;
  noSize.logicalSectorSize = 0;
  noSize.storages[0].blockSize = 0;
  WriteDescriptor(dir, "zero-sizes", noSize);

  // Forms the reader must take as they are: any element names, "Image" in
  // any case, integers with blanks and trailing text, a shot out of order.
  lumo_test::WriteFileText(
      dir / "forms.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root>\n"
      " <Disk_Parameters><Disk_size> 128\t</Disk_size>"
      "<LogicSectorSize>512x</LogicSectorSize><Heads>-1</Heads>"
      "<Name>a &amp; b</Name></Disk_Parameters>\n"
      " <StorageData><S><Start>0</Start><End>64</End><Blocksize>16</Blocksize>"
      "<IMAGE><GUID> {bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb} </GUID><Type>compressed</Type>"
      "<File>" +
          std::string(kChildFile) +
          "</File></IMAGE>"
          "<image><GUID>{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}</GUID><Type>PLAIN</Type>"
          "<File>" +
          std::string(kPlainFile) +
          "</File></image></S>"
          "<S><Start>64</Start><End>128</End></S></StorageData>\n"
          " <Snapshots><B><GUID>{bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb}</GUID>"
          "<ParentGUID>{AAAAAAAA-1111-4111-8111-AAAAAAAAAAAA}</ParentGUID></B>"
          "<A><GUID>{aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa}</GUID>"
          "<ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID></A>"
          "</Snapshots>\n"
          "</root>\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::create_directories(root / "image");
  fs::create_directories(root / "descriptor");
  ImageSeeds(root / "image");
  DescriptorSeeds(root / "descriptor");
  return 0;
}
