// Inside the console output (and its tests).
#pragma once

#include "util/out.hpp"

namespace out {

// Stop copying lines to the log file.
void DisableLogFile();

}  // namespace out
