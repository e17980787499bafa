#include "util/interrupt.hpp"
#include "util/winhandle.hpp"

namespace interrupt {
namespace {

HANDLE event() {
  static win::Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return e.get();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    SetEvent(event());
    // Stay here until the process ends: a handler thread still on its way out while the
    // process exits can get the whole process killed (seen under Wine).
    Sleep(INFINITE);
    return TRUE;
  }
  // Closing the window, logging off and shutting down end the process without the stop line.
  return FALSE;
}

}  // namespace

void Prepare() { event(); }

// The handler is installed before the agent thread starts: a Ctrl+C between the start and
// the wait is kept in the event instead of ending the process without its stop.
void Arm() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void Wait() { WaitForSingleObject(event(), INFINITE); }

}  // namespace interrupt
