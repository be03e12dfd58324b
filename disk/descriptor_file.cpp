/*
 * Finds the descriptor that lies beside a given path, parses it through a handle the caller has
 * opened, and derives a disk name from a path.
 */
#include "disk/descriptor_file.h"

#include <memory>

#include "common/path.h"
#include "common/piece_names.h"
#include "common/utf8.h"
#include "common/wide_string.h"
#include "descriptor/descriptor_format.h"
#include "descriptor/descriptor_reader.h"

namespace lumo {

bool DescriptorPathBeside(const WCHAR* path, WCHAR* out) {
  return WideCopy(out, kPathUnits, path) && ReplaceFileName(out, kPathUnits, kDescriptorFileName);
}

bool ReadDescriptorFile(HANDLE file, DiskDescriptor* value) {
  const DWORD size = GetFileSize(file, nullptr);
  std::unique_ptr<char[]> bytes(new char[size]);
  DWORD read = 0;
  // A failed read goes on as zero bytes, so the parser decides the result for it just as for an
  // empty file.
  if (!ReadFile(file, bytes.get(), size, &read, nullptr)) read = 0;
  return ParseDescriptor(bytes.get(), read, value);
}

bool DiskNameOf(const WCHAR* path, std::string* out) {
  if (lumo::DirectoryLength(path) < 0) return false;
  const std::string name = lumo::Utf8String(lumo::LastComponent(path));
  // The last dot counts: disk1.hdd.hds gives disk1.hdd, and disk1.hdd gives disk1.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  out->assign(name, 0, dot);
  return true;
}

}  // namespace lumo
