// Virtual time for the unit tests: sleeping moves the clock on instead of waiting, and nothing
// else does.
#pragma once

#include <algorithm>
#include <chrono>

#include "util/timer.hpp"

namespace unit_test {

class VirtualTimer final : public timer::Timer {
 public:
  timer::Clock::time_point Now() override { return now; }
  void SleepFor(timer::Clock::duration d) override { now += d; }
  void SleepUntil(timer::Clock::time_point t) override { now = std::max(now, t); }
  // Return the milliseconds slept since the start.
  long long Ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(); }

  const timer::Clock::time_point start{std::chrono::hours(1000)};
  timer::Clock::time_point now = start;
};

}  // namespace unit_test
