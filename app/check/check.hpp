// The "check" command: is this agent's configuration usable, before it runs unattended?
#pragma once

#include "util/error.hpp"

namespace check {

// Load the configuration as start-up does, show what was found (never the token), check every
// installation against its installer type, look for openssl and send one heartbeat. Return
// success when everything is usable, else an error with one line per problem. Nothing is
// written below the data directory.
util::Status Run();

}  // namespace check
