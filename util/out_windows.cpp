// The Windows console: set to UTF-8, its streams in binary mode; local time through localtime_s.
#include "util/wincompat.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "util/out.hpp"
#include "util/out_platform.hpp"

namespace out {

void UseUtf8() {
  SetConsoleOutputCP(CP_UTF8);
  // Lines end in a bare line feed everywhere; text mode would add a carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace platform
}  // namespace out
