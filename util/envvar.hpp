// Process environment variables.
#pragma once

#include <optional>
#include <string>

namespace envvar {

// Return the value of variable `name`, or empty text when it is unset.
std::string Get(const std::string& name);
// Return the value of variable `name`, or nothing when it is unset (set but empty gives "").
std::optional<std::string> Lookup(const std::string& name);
// Set variable `name` to `value` in the process environment.
void Set(const std::string& name, const std::string& value);
// Remove variable `name` from the process environment.
void Unset(const std::string& name);

}  // namespace envvar
