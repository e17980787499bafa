// Inside the Exchange installer (and its tests): the installer with its runner given.
#pragma once

#include "app/installers/powershell/powershell.hpp"
#include "app/installers/windowsexchange/windowsexchange.hpp"

namespace windowsexchange {

// Return the outcome of Install with every outside program run through `run`.
util::Status install(const store::StoreLocation& location, const powershell::Runner& run);

}  // namespace windowsexchange
