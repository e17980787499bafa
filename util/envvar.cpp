#include "util/envvar.hpp"

namespace envvar {

// An unset variable and an empty one both give empty text.
std::string Get(const std::string& name) { return Lookup(name).value_or(std::string()); }

}  // namespace envvar
