// Can a file be made in a folder? Asked before a configuration is used, never by the writes
// themselves (they report their own failures).
#pragma once

#include <string>

#include "util/error.hpp"

namespace folder {

// Return success when this process may create a file in folder `dir`; otherwise an error that
// says why not: "does not exist", "is not a folder", or "is not writable" with the system's
// reason.
util::Status CanCreateIn(const std::string& dir);

}  // namespace folder
