// The disk-information record, told for a person.
#ifndef ZARNLUMO_TOOLS_LUMO_DISK_INFO_TEXT_H_
#define ZARNLUMO_TOOLS_LUMO_DISK_INFO_TEXT_H_

#include <string>

#include "ZarnLumo.h"

namespace lumo_cli {

// The record's name field splits into the disk's name and, when a snapshot
// is named, its GUID (the text after the last " - ").
struct DiskName {
  std::string name;
  std::string snapshotGuid;
};
DiskName SplitDiskName(const IODiskInfo& info);

// "0x0123 (1+2 always set, 32 expanding, 256 split)".
std::string FlagWords(uint16_t flags);

// Lines "label: value", one per property, ending in a newline.
std::string DescribeDiskInfo(const IODiskInfo& info, const std::string& path);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_DISK_INFO_TEXT_H_
