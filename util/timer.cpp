#include "util/timer.hpp"

#include <thread>

namespace timer {
namespace {

class RealTimer final : public Timer {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void SleepFor(Clock::duration d) override { std::this_thread::sleep_for(d); }
  void SleepUntil(Clock::time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Timer& Real() {
  static RealTimer t;
  return t;
}

}  // namespace timer
