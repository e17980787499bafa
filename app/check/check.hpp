// The "check" command: is this agent's configuration usable, before it runs unattended?
#pragma once

#include "util/error.hpp"

namespace check {

// Load the configuration as start-up does, show what was found (never the token), check every
// key of certificates.yaml and every installation against its installer type (required keys,
// destination folders, command programs), look for openssl and send one heartbeat. Warnings
// (nothing configured) go to standard error at once and leave the outcome alone. Return
// success when everything is usable, else an error with one line per problem. Nothing is
// written below the data directory.
util::Status Run();

}  // namespace check
