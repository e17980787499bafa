// Other programs' services under the platform's service manager: the account one runs as, and
// a restart with a bound on every wait. Windows only: elsewhere every call fails with
// kWindowsOnly.
#pragma once

#include <chrono>
#include <string>

#include "util/error.hpp"

namespace services {

inline constexpr const char* kWindowsOnly = "the Windows service manager is available on Windows only";

// Return true when service `name` is installed.
util::Result<bool> Exists(const std::string& name);
// Return the account service `name` runs as, as the service manager names it ("LocalSystem",
// "NT Service\MSSQLSERVER").
util::Result<std::string> Account(const std::string& name);
// Stop service `name` when it runs and start it again, each wait bounded by `bound`; the
// error says which step failed or did not end in time.
util::Status Restart(const std::string& name, std::chrono::milliseconds bound);

}  // namespace services
