// Waiting for the console interrupt (Ctrl+C, and SIGTERM / Ctrl+Break).
#pragma once

namespace interrupt {

// Prepare the process for interrupts; call once at process start. Until Arm, an interrupt
// ends the process as it would any program, so a one-off command can be cut short.
void Prepare();
// From here on keep interrupts for Wait instead of letting them end the process. Call it
// before starting the work that Wait outlives, and before any thread exists, so that no
// interrupt can fall between the start and the wait.
void Arm();
// Return once an interrupt has arrived (at once for one that arrived since Arm).
void Wait();

}  // namespace interrupt
