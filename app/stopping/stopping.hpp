// A stop request and the work it lets finish. A stop cuts the agent's work off wherever it is,
// except a file installation between its first write and its end (a guarded section): that one
// may finish within a bound; past the bound it is told to give up and put its files back.
#pragma once

#include <chrono>
#include <functional>

namespace stopping {

// Ask the agent to stop.
void Request();
// Return true once a stop was asked for.
bool Requested();

// Keeps a guarded section running while it exists (sections never overlap: one task at a time).
class Section {
 public:
  Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section();
};

// Return true while a guarded section runs.
bool SectionRunning();

// Wait until no guarded section runs, or `bound` has passed; call `tick` about once a second
// meanwhile. Return true when none runs.
bool WaitForSections(std::chrono::milliseconds bound, const std::function<void()>& tick);

// Tell the running section to give up (past the bound): from now on Aborted() is true.
void Abort();
// Return true once the guarded work was told to give up.
bool Aborted();

// Forget every request (for tests).
void ResetForTests();

}  // namespace stopping
