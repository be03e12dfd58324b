// Standard input, output and error as lumo uses them: whether one is a
// terminal, and raw bytes through them on every system.
#ifndef ZARNLUMO_TOOLS_LUMO_STD_STREAMS_H_
#define ZARNLUMO_TOOLS_LUMO_STD_STREAMS_H_

#include <cstdio>

namespace lumo_cli {

bool IsTerminal(std::FILE* stream);
// Windows would otherwise translate line ends in a disk image.
void UseBinaryMode(std::FILE* stream);

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_STD_STREAMS_H_
