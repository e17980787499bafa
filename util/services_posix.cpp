/*
 * On every platform but Windows, each query and restart of another program's service fails at once
 * with kWindowsOnly.
 */
#include "util/services.hpp"

namespace services {

util::Result<bool> Exists(const std::string&) { return util::Fail(kWindowsOnly); }
util::Result<std::string> Account(const std::string&) { return util::Fail(kWindowsOnly); }
util::Status Restart(const std::string&, std::chrono::milliseconds) { return util::Fail(kWindowsOnly); }

}  // namespace services
