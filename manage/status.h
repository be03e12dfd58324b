// The outcome of every operation of manage/'s API: success, or a failure
// with the code the library stored and a message that names the cause.
#ifndef ZARNLUMO_MANAGE_STATUS_H_
#define ZARNLUMO_MANAGE_STATUS_H_

#include <cstdint>
#include <string>

namespace lumo {

class Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  // `code`: the library's own (ERR_...) or the system's, in Windows
  // numbering; 0 when nothing stored one.
  static Status Error(int32_t code, std::string message);

  bool ok() const { return !failed_; }
  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  int32_t code_ = 0;
  std::string message_;
};

// The process's error cell as manage/ reads it: the host's when it
// registered one (Lumo_SetErrorBuffer), else one of manage/'s own. Every
// operation clears it first, so that a code names that operation's failure.
void ClearErrorCode();
int32_t ErrorCode();

// A failure with the cell's code and `what` + ": " + the code in words.
Status ErrorFromCell(const std::string& what);
// A failure with the cell's code and `problem` as it stands.
Status ErrorWithProblem(const std::string& problem);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_STATUS_H_
