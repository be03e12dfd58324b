// The handle table: what a HANDLE points at, and closing it.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix_internal.h"

namespace lumo_posix {

FileObject* AsFile(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* obj = static_cast<HandleObject*>(h);
  return obj->kind == Kind::kFile ? static_cast<FileObject*>(obj) : nullptr;
}

FindObject* AsFind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* obj = static_cast<HandleObject*>(h);
  return obj->kind == Kind::kFind ? static_cast<FindObject*>(obj) : nullptr;
}

}  // namespace lumo_posix

using lumo_posix::AsFile;
using lumo_posix::Fail;
using lumo_posix::FileObject;
using lumo_posix::Kind;
using lumo_posix::MapErrno;

BOOL CloseHandle(HANDLE handle) {
  FileObject* file = AsFile(handle);
  if (file == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Closing the open file ends its claims.
  int rc = close(file->fd);
  file->kind = static_cast<Kind>(0);  // a stale handle is refused, never taken for a file
  delete file;
  if (rc != 0) return Fail(MapErrno(errno, std::string()));
  return TRUE;
}
