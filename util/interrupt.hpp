// Waiting for the console interrupt (Ctrl+C, and SIGTERM / Ctrl+Break).
#pragma once

namespace interrupt {

// Prepare to receive interrupts; call once at process start before any thread exists.
void Prepare();
// Return once an interrupt has arrived.
void Wait();

}  // namespace interrupt
