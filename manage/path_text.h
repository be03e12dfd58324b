// Paths in UTF-8, as reports and scripts take them.
#ifndef ZARNLUMO_MANAGE_PATH_TEXT_H_
#define ZARNLUMO_MANAGE_PATH_TEXT_H_

#include <string>

#include "platform/platform.h"

namespace lumo {

std::string PathText(const WCHAR* path);

}  // namespace lumo

#endif  // ZARNLUMO_MANAGE_PATH_TEXT_H_
