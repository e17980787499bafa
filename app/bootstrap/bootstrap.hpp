// Start-up: base directory, environment file, installation configuration, shared client.
#pragma once

#include "util/error.hpp"

namespace bootstrap {

// Set the base directory to the running executable's directory; return the failure to find it.
util::Status InitBaseDir();

// Run the start-up sequence; on a failure write its line to standard error and end the process with status 1.
void Init();

}  // namespace bootstrap
