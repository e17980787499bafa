// Inside the IIS installer (and its tests): the installer with its runner given, and the
// decoding of what PowerShell reports about a site's bindings.
#pragma once

#include <functional>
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

// One HTTPS binding of any site, as the listing of every site's bindings reports it.
struct SiteBinding {
  std::string Site;
  std::string BindingInformation;
  std::string CertificateHash;  // the thumbprint of the binding's certificate; empty when it has none
};

// Returns what outside IIS still names certificate `thumbprint` (a registry value, the directory's
// store: "Remote Desktop (HKLM\\...)"), empty when nothing does, or why that cannot be known.
using UsedElsewhere = std::function<util::Result<std::string>(const std::string& thumbprint)>;

// Return the outcome of Install with every outside program run through `run` and, for
// "remove_previous", the registry asked through `usedElsewhere` (not at all when empty).
util::Result<std::string> install(const config::Installation& installation, const store::StoreLocation& location,
                                  const powershell::Runner& run, const UsedElsewhere& usedElsewhere = {});

// Return the command text that removes certificate `thumbprint` with its key from the machine's
// "My" store, printing "removed", or "absent" when the store does not hold it.
std::string removalText(const std::string& thumbprint);

// Return the bindings in `output` of the bindings query (a JSON array of binding objects, one
// binding object, or null), or nothing when it is neither.
std::optional<std::vector<Binding>> decodeBindings(std::string_view output);

// Return the parts of `binding`, or nothing when its information has no port (fewer than two
// pieces when split at every ":").
std::optional<BindingParts> getBindingParts(const Binding& binding);

// Return the bindings in `output` of the listing of every site's HTTPS bindings (a JSON array
// of objects with "site", "bindingInformation" and "certificateHash", one such object, or
// null), or nothing when it is neither.
std::optional<std::vector<SiteBinding>> decodeSiteBindings(std::string_view output);

// Return the thumbprint (SHA-1 of the DER, upper-case hex) of the certificate in `backupDir`,
// the one stored before the current one; nothing when no certificate was stored before, or the
// reason it cannot be read.
util::Result<std::optional<std::string>> previousThumbprint(const std::string& backupDir);

// Return the bindings of `listed` that "rebind: previous" gives the new certificate: those whose
// certificate is `previous` (thumbprints compared without regard to letter case), one per site
// (without regard to letter case), port and host name, leaving out those in `done`: the site's
// own, already given the new certificate. A binding without a port is passed over.
std::vector<SiteBinding> rebindChoice(const std::vector<SiteBinding>& listed, const std::string& previous,
                                      const std::vector<SiteBinding>& done);

}  // namespace iis
