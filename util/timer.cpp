/*
 * Supplies the real Timer, which passes straight through to the steady clock and the standard
 * sleep calls. Also provides Utc, which writes a system-clock time as a UTC date and time using
 * integer arithmetic only.
 */
#include "util/timer.hpp"

#include <cstdint>
#include <thread>

namespace timer {
namespace {

// Holds no state; Real hands out one shared instance.
class RealTimer final : public Timer {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void SleepFor(Clock::duration d) override { std::this_thread::sleep_for(d); }
  void SleepUntil(Clock::time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

std::string Utc(std::chrono::system_clock::time_point t) {
  // floor counts half a second before the epoch as second -1, not 0.
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::int64_t days = secs / 86400, rest = secs % 86400;
  // Division truncates toward zero: secs = -1 gives days 0 and rest -1, corrected to day -1 and
  // 86399, i.e. 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Floor division, so negative day counts fall into the previous era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months are counted from March, so January and February belong to the next year.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  auto two = [](std::int64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  std::string year = std::to_string(y);
  // Year 999 is written "0999".
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(m) + "-" + two(d) + " " + two(rest / 3600) + ":" + two(rest % 3600 / 60) + ":" +
         two(rest % 60) + " UTC";
}

Timer& Real() {
  static RealTimer t;
  return t;
}

}  // namespace timer
