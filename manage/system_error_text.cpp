#include "manage/system_error_text.h"

#include "platform/platform.h"

namespace lumo {

std::string SystemErrorText(uint32_t code) {
  const char* words = nullptr;
  switch (code) {
    case ERROR_FILE_NOT_FOUND: words = "no such file"; break;
    case ERROR_PATH_NOT_FOUND: words = "no such folder"; break;
    case ERROR_ACCESS_DENIED: words = "access denied"; break;
    case ERROR_SHARING_VIOLATION: words = "the file is in use by another program"; break;
    case ERROR_HANDLE_EOF: words = "the file ends early"; break;
    case ERROR_DISK_FULL: words = "the disk is full"; break;
    default: break;
  }
  const std::string number = "system error " + std::to_string(code);
  return words == nullptr ? number : std::string(words) + " (" + number + ")";
}

}  // namespace lumo
