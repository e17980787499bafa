// Monotonic time and sleeping behind one interface, so the loop's rhythm can be tested in virtual time.
#pragma once

#include <chrono>
#include <string>

namespace timer {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  virtual ~Timer() = default;
  // Return the current monotonic time.
  virtual Clock::time_point Now() = 0;
  // Return after `d` has passed.
  virtual void SleepFor(Clock::duration d) = 0;
  // Return once `t` has come (at once when it has passed).
  virtual void SleepUntil(Clock::time_point t) = 0;
};

// Return the process-wide real timer.
Timer& Real();

// Return `t` as a UTC time of day with its date, to the second: "2026-12-17 14:05:03 UTC".
std::string Utc(std::chrono::system_clock::time_point t);

}  // namespace timer
