// What util/out needs from the platform: out_posix.cpp and out_windows.cpp implement it, beside
// out.hpp's UseUtf8.
#pragma once

#include <ctime>

namespace out::platform {

// Return the time `t` in the local time zone (safe to call from any thread).
std::tm LocalTime(std::time_t t);

}  // namespace out::platform
