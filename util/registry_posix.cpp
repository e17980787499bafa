/*
 * Registry functions for systems without a Windows registry: each ignores its arguments and fails
 * with kWindowsOnly, so no caller takes the missing registry for a missing value.
 */
#include "util/registry.hpp"

namespace registry {

util::Result<Value> Read(const std::string&, const std::string&) { return util::Fail(kWindowsOnly); }
util::Status Write(const std::string&, const std::string&, const Value&) { return util::Fail(kWindowsOnly); }
util::Result<bool> KeyExists(const std::string&) { return util::Fail(kWindowsOnly); }
util::Result<std::vector<std::string>> SubKeys(const std::string&) { return util::Fail(kWindowsOnly); }
util::Result<std::vector<std::string>> ValueNames(const std::string&) { return util::Fail(kWindowsOnly); }

}  // namespace registry
