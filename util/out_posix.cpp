// The console on POSIX systems: UTF-8 and bare line feeds already, local time through localtime_r.
#include "util/out.hpp"
#include "util/out_platform.hpp"

namespace out {

void UseUtf8() {}

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace platform
}  // namespace out
