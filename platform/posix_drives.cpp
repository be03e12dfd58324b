// Drive letters: none on this system, except in test programs, whose table
// LookUpDrive answers from (platform_calls.h).
#include <algorithm>
#include <string>

#include "platform/platform_calls.h"

namespace {

// Folds ASCII letters only, whatever the locale, so that "d:" and "D:" ask LookUpDrive for the
// same letter.
char16_t UpperLetter(WCHAR c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool IsLetter(WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

UINT GetDriveTypeW(LPCWSTR root) {
  // The tests run from left to right and stop at the terminator, so a string shorter than two
  // units is not read past its end.
  if (root == nullptr || !IsLetter(root[0]) || root[1] != u':') return DRIVE_NO_ROOT_DIR;
  // "D:", "D:\" and "D:/" pass; what follows the separator is not looked at.
  if (root[2] != 0 && root[2] != u'\\' && root[2] != u'/') return DRIVE_NO_ROOT_DIR;
  lumo_posix::Drive drive;
  return lumo_posix::LookUpDrive(UpperLetter(root[0]), &drive) ? drive.type : DRIVE_NO_ROOT_DIR;
}

// Returns its code directly and leaves the last error alone.
DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, LPDWORD length) {
  if (localName == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsLetter(localName[0]) || localName[1] != u':' || localName[2] != 0) {
    return ERROR_BAD_DEVICE;
  }
  lumo_posix::Drive drive;
  if (!lumo_posix::LookUpDrive(UpperLetter(localName[0]), &drive) || !drive.hasRemote) {
    return ERROR_NOT_CONNECTED;
  }
  const std::u16string& remote = drive.remote;
  // The length counts the terminator: a remote name of 10 units needs room for 11. Passing a null
  // buffer is a way to ask for that size.
  if (remoteName == nullptr || *length < remote.size() + 1) {
    *length = static_cast<DWORD>(remote.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::copy(remote.begin(), remote.end(), remoteName);
  remoteName[remote.size()] = 0;
  return NO_ERROR;
}
