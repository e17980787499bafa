// Start-up: base directory, environment file, installation configuration, shared client.
#pragma once

namespace bootstrap {

// Run the start-up sequence; on a failure write its line to standard error and end the process with status 1.
void Init();

}  // namespace bootstrap
