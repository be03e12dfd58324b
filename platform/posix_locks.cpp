// Share modes across processes.
//
// Each handle claims single bytes of its file with shared open-file-
// description locks: kHeld + n for each permission n it uses, kUnshared + n
// for each it does not let others use. The claims go with the open file, so
// they end when the handle is closed or its process dies, and two handles of
// one process are told apart like two processes. qemu lays its locks out the
// same way, so it and we keep each other out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix_internal.h"

namespace lumo_posix {

namespace {

constexpr off_t kHeld = 100;
constexpr off_t kUnshared = 200;
constexpr off_t kConsistentRead = 0;
constexpr off_t kWrite = 1;
constexpr off_t kResize = 3;
// Every byte any holder may claim: qemu's five permissions in both ranges.
constexpr off_t kClaimFirst = kHeld;
constexpr off_t kClaimLength = kUnshared + 5 - kHeld;

struct Permission {
  off_t n;
  DWORD access;  // the access right that uses it
  DWORD share;   // the share bit that lets others use it
};
// Reading is consistent reading; writing may also change the length.
constexpr Permission kPermissions[] = {
    {kConsistentRead, GENERIC_READ, FILE_SHARE_READ},
    {kWrite, GENERIC_WRITE, FILE_SHARE_WRITE},
    {kResize, GENERIC_WRITE, FILE_SHARE_WRITE},
};

struct flock ByteRange(short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Whether another open file holds a claim somewhere in the range.
bool OthersClaim(int fd, off_t start, off_t length, int* error) {
  struct flock probe = ByteRange(F_WRLCK, start, length);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    *error = errno;
    return false;
  }
  return probe.l_type != F_UNLCK;
}

// A file system without such locks (some network ones) cannot keep anyone
// out; the file is then used unguarded, as on a system without share modes.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

}  // namespace

// Claims the handle's bytes first and only then looks at the others' claims:
// of two openers racing, each then sees the other's claim, so at worst both
// are refused, never both admitted.
DWORD ClaimShare(int fd, DWORD access, DWORD share) {
  for (const Permission& p : kPermissions) {
    const off_t mine[] = {(access & p.access) ? kHeld + p.n : -1,
                          (share & p.share) ? -1 : kUnshared + p.n};
    for (off_t byte : mine) {
      if (byte < 0) continue;
      struct flock claim = ByteRange(F_RDLCK, byte, 1);
      if (fcntl(fd, F_OFD_SETLK, &claim) == 0) continue;
      if (LocksUnsupported(errno)) return ERROR_SUCCESS;
      return (errno == EAGAIN || errno == EACCES) ? ERROR_SHARING_VIOLATION
                                                  : MapErrno(errno, std::string());
    }
  }
  for (const Permission& p : kPermissions) {
    // What I use must be shared by the others; what I do not share must be
    // used by none of them.
    const off_t theirs[] = {(access & p.access) ? kUnshared + p.n : -1,
                            (share & p.share) ? -1 : kHeld + p.n};
    for (off_t byte : theirs) {
      if (byte < 0) continue;
      int error = 0;
      if (OthersClaim(fd, byte, 1, &error)) return ERROR_SHARING_VIOLATION;
      if (error != 0 && !LocksUnsupported(error)) return MapErrno(error, std::string());
    }
  }
  return ERROR_SUCCESS;
}

// No handle here shares deletion, so any claim on the file, in any process,
// keeps it from being removed or replaced.
bool ClaimedByAnyHandle(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int error = 0;
  const bool held = OthersClaim(fd, kClaimFirst, kClaimLength, &error);
  close(fd);
  return held;
}

}  // namespace lumo_posix
