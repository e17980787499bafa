// Inside the Apache installer (and its tests): the installer with its runner and timer given.
#pragma once

#include "app/installers/apache/apache.hpp"
#include "app/installers/files/files.hpp"

namespace apache {

// Return the outcome of Install with the configuration test, the reload and the verification run
// through `run`, the verification waiting on `timer`.
util::Status install(const config::Installation& inst, const store::StoreLocation& location, const files::Runner& run,
                     timer::Timer& timer);

}  // namespace apache
