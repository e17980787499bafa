// Inside the IIS installer (and its tests): the installer with its runner given, and the
// decoding of what PowerShell reports about a site's bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/installers/iis/iis.hpp"
#include "app/installers/powershell/powershell.hpp"

namespace iis {

// One IIS web binding as PowerShell reports it.
struct Binding {
  std::string BindingInformation;  // "address:port:host"; the host is empty for a binding that answers every host
  std::string Protocol;
};

// The pieces of a binding's information: everything before the first ":", between the first
// and second, and between the second and third (empty when there is no third piece).
struct BindingParts {
  std::string Address;
  std::string Port;
  std::string Host;
};

// Return the outcome of Install with every outside program run through `run`.
util::Status install(const config::Installation& installation, const store::StoreLocation& location,
                     const powershell::Runner& run);

// Return the bindings in `output` of the bindings query (a JSON array of binding objects, one
// binding object, or null), or nothing when it is neither.
std::optional<std::vector<Binding>> decodeBindings(std::string_view output);

// Return the parts of `binding`, or nothing when its information has no port (fewer than two
// pieces when split at every ":").
std::optional<BindingParts> getBindingParts(const Binding& binding);

}  // namespace iis
