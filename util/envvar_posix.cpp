/*
 * Reads and changes the environment through the C library. Set overwrites any existing value,
 * since setenv gets a nonzero overwrite flag.
 */
#include <cstdlib>

#include "util/envvar.hpp"

namespace envvar {

std::optional<std::string> Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace envvar
