// A system error code told in words, for the messages of check and repair.
#ifndef ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
#define ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_

#include <cstdint>
#include <string>

namespace lumo {

// "the file is in use by another program (system error 32)", or the bare
// code for one without a text here.
std::string SystemErrorText(uint32_t code);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_SYSTEM_ERROR_TEXT_H_
