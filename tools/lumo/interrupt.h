// Ctrl-C as a request to stop: the first press sets a flag that long
// commands check between steps, so they can end cleanly and say what they
// left; a second press ends the program at once.
#ifndef ZARNLUMO_TOOLS_LUMO_INTERRUPT_H_
#define ZARNLUMO_TOOLS_LUMO_INTERRUPT_H_

namespace lumo_cli {

void InstallInterruptHandler();
bool InterruptRequested();

}  // namespace lumo_cli

#endif  // ZARNLUMO_TOOLS_LUMO_INTERRUPT_H_
