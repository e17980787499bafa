// The systemd unit of a service (Linux only): the `install` word writes it, and the Linux
// package ships the same text, printed at build time by packaging/linux/print_unit.cpp.
#pragma once

#include <string>

#include "util/service.hpp"

namespace service {

// Return the text of the systemd unit that runs `exe` as the service `def`.
std::string SystemdUnit(const Definition& def, const std::string& exe);

}  // namespace service
