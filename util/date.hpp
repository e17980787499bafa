// Calendar dates as Unix days, for the dates that come as text (HTTP's Retry-After, openssl's).
#pragma once

#include <cstdint>

namespace date {

// Return the days from 1970-01-01 to the civil date `y`-`m`-`d` of the proleptic Gregorian
// calendar (H. Hinnant's algorithm); negative before 1970.
inline std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace date
