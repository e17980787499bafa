// Inside the command installer (and its tests): the environment it gives a command.
#pragma once

#include "app/installers/command/command.hpp"
#include "app/runner/runner.hpp"

namespace command {

// The variables a command receives beside the agent's environment, for the certificate stored
// at `location`, installed by installation `inst` in task `task`:
// its ids and common name, the paths of the stored files, the certificate's fingerprints and
// end of validity, and the fingerprint of the certificate it replaces (the store's backup;
// empty when there is none). An error when the stored certificate cannot be read (the store's
// reason when it left it absent).
util::Result<process::Environment> Environment(const journal::Task& task, const config::Installation& inst,
                                               const store::StoreLocation& location);

}  // namespace command
