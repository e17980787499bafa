// The running executable's location.
#pragma once

#include <string>

#include "util/error.hpp"

namespace exepath {

// Return the full, resolved path of the running executable.
util::Result<std::string> Get();

}  // namespace exepath
