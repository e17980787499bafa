// A stop request and the work it lets finish. A stop cuts the agent's work off wherever it is,
// except a file installation between its first write and its end (a guarded section): that one
// may finish within a bound; past the bound it is told to give up and put its files back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace stopping {

// The stop of one agent (the loop and the installers it runs share it; a test makes its own).
class Stop {
 public:
  Stop() = default;
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Ask the agent to stop.
  void Request();
  // Return true once a stop was asked for.
  bool Requested() const;

  // Keeps a guarded section of `stop` running while it exists (sections never overlap: one task
  // at a time).
  class Section {
   public:
    explicit Section(Stop& stop);
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section();

   private:
    Stop& stop_;
  };

  // Return true while a guarded section runs.
  bool SectionRunning();

  // Wait until no guarded section runs, or `bound` has passed; call `tick` about once a second
  // meanwhile. Return true when none runs.
  bool WaitForSections(std::chrono::milliseconds bound, const std::function<void()>& tick);

  // Tell the running section to give up (past the bound): from now on Aborted() is true.
  void Abort();
  // Return true once the guarded work was told to give up.
  bool Aborted() const;

 private:
  std::atomic<bool> requested_{false};
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  int sections_ = 0;  // under mu_
};

}  // namespace stopping
