#include "tools/lumo/interrupt.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumo_cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_interrupted != 0) return FALSE;  // the default handler ends the process
  g_interrupted = 1;
  return TRUE;
}
#else
void OnInterrupt(int) { g_interrupted = 1; }
#endif

}  // namespace

void InstallInterruptHandler() {
#ifdef _WIN32
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // The handler runs once; the next Ctrl-C takes the default action. Calls
  // it interrupts resume, so a read or write in progress completes and the
  // flag is seen between two steps.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
#endif
}

bool InterruptRequested() { return g_interrupted != 0; }

}  // namespace lumo_cli
