#include "disk/descriptor_file.h"

#include <cstring>
#include <memory>

#include "common/disk_geometry.h"
#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_reader.h"
#include "descriptor/descriptor_writer.h"
#include "disk/lumo_file.h"

namespace lumo {

bool DescriptorPathBeside(const WCHAR* path, WCHAR* out) {
  return WideCopy(out, kPathUnits, path) && ReplaceFileName(out, kPathUnits, kDescriptorFileName);
}

bool ReadDescriptorFile(HANDLE file, DiskDescriptor* value) {
  const DWORD size = GetFileSize(file, nullptr);
  std::unique_ptr<char[]> bytes(new char[size]);
  DWORD read = 0;
  if (!ReadFile(file, bytes.get(), size, &read, nullptr)) read = 0;
  return ParseDescriptor(bytes.get(), read, value);
}

bool WriteDescriptorFile(const WCHAR* path, const std::string& text) {
  // Written in one transfer: a longer document would be cut.
  if (text.size() > UINT32_MAX) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // A short write reported as done still leaves a cut document behind.
  const bool done = WriteAt(file, 0, text.data(), static_cast<uint32_t>(text.size()));
  // A failed flush is the system's to explain.
  const bool durable = done && FlushFileBuffers(file);
  const DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return durable;
}

bool DiskNameOf(const WCHAR* path, std::string* out) {
  if (lumo::DirectoryLength(path) < 0) return false;
  const std::string name = lumo::Utf8String(lumo::LastComponent(path));
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  out->assign(name, 0, dot);
  return true;
}

}  // namespace lumo

int32_t CLumoFile::WriteDescriptor() {
  DiskDescriptor value;
  if (!lumo::DiskNameOf(m_path, &value.name)) return 0;
  const bool plain = m_preallocate != 0;
  value.totalSectors = m_totalSectors;
  value.sectorsPerTrack = lumo::SectorsPerTrackFor(plain);
  value.heads = m_heads;
  value.cylinders = static_cast<uint32_t>(m_totalSectors / lumo::kDefaultHeads / value.sectorsPerTrack);
  value.logicalSectorSize = lumo::kDefaultSectorSize;
  value.physicalSectorSize = lumo::kDefaultSectorSize;
  char uid[lumo::kGuidTextLength + 1];
  lumo::FormatGuid(m_uid, uid);
  value.uid = uid;
  tag_ParallelsDiskSnapshots base;
  std::memset(&base, 0, sizeof base);
  std::memcpy(base.parentGuid, lumo::kNullGuid, sizeof lumo::kNullGuid);
  std::memcpy(base.guid, lumo::kBaseSnapshotGuid, sizeof lumo::kBaseSnapshotGuid);
  if (value.snapshots.Append(&base) < 0) return 0;

  std::string text;
  {
    // The storage records stay the disk's: lent to the value only while it
    // is printed, and given back however printing ends.
    struct Lend {
      CDynArray<tag_ParallelsDiskStorageData>& a;
      CDynArray<tag_ParallelsDiskStorageData>& b;
      ~Lend() { a.Swap(b); }
    } lend{value.storages, m_storageList};
    value.storages.Swap(m_storageList);
    if (!PrintDescriptor(value, &text)) return 0;
  }

  std::unique_ptr<WCHAR[]> path(new WCHAR[lumo::kPathUnits]());
  if (!lumo::DescriptorPathBeside(m_path, path.get())) return 0;
  if (!lumo::WriteDescriptorFile(path.get(), text)) {
    // A host must tell a full file system from a cancel.
    lumo::StoreLastSystemError();
    return 0;
  }
  return 1;
}
