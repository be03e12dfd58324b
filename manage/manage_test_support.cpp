#include "manage/manage_test_support.h"

#include "common/guid.h"

namespace lumo_test {

SplitChainBundle::SplitChainBundle(const fs::path& parent) : bundle_(parent / "disk1.hdd") {
  fs::create_directory(bundle_);
  WriteFileBytes(Inner(), {});
  Descriptor d;
  d.diskSize = 8192;
  d.cylinders = 16;
  for (int i = 0; i < 2; ++i) {
    DescriptorStorage s;
    s.start = 4096ull * i;
    s.end = s.start + 4096;
    s.images.push_back({lumo::kBaseSnapshotGuid, i == 0 ? "Compressed" : "Plain", ImageName(i, false)});
    s.images.push_back({kGuidA, "Compressed", ImageName(i, true)});
    d.storages.push_back(s);
  }
  d.shots.push_back({lumo::kBaseSnapshotGuid, lumo::kNullGuid});
  d.shots.push_back({kGuidA, lumo::kBaseSnapshotGuid});
  WriteFileText(bundle_ / "DiskDescriptor.xml", d.Xml());

  ExpandingImage base;
  base.totalSectors = 4096;
  base.blocks = {{0, Pattern(1, 0, 2048)}};
  WriteFileBytes(Image(0, false), base.Build());
  ExpandingImage top;
  top.totalSectors = 4096;
  top.blocks = {{1, Pattern(2, 2048, 2048)}};
  WriteFileBytes(Image(0, true), top.Build());
  WriteFileBytes(Image(1, false), Pattern(3, 0, 4096));
  top.blocks.clear();
  WriteFileBytes(Image(1, true), top.Build());
}

std::string SplitChainBundle::ImageName(int storage, bool top) {
  return PieceName("disk1.hdd", static_cast<uint32_t>(storage),
                   top ? kGuidA : lumo::kBaseSnapshotGuid);
}

fs::path SplitChainBundle::Image(int storage, bool top) const {
  return bundle_ / ImageName(storage, top);
}

std::unique_ptr<CLumoFile> SplitChainBundle::Open() const {
  return std::make_unique<CLumoFile>(ToWide(Inner()).c_str(), nullptr, 0, 0, 0, nullptr);
}

}  // namespace lumo_test
