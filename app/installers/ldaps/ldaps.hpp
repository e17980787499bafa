// The "ldaps" installer: a domain controller's LDAPS certificate. The certificate goes into the
// machine's "My" store and the directory service's own store, both tied to the one key, and the
// directory is asked over LDAP (renewServerCertificate on its root DSE) to take it without a
// restart.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace ldaps {

// The config keys of the "ldaps" type.
inline const config::TypeRule kRule{
    .type = "ldaps",
    .keys = {machine::kRemovePrevious},
    .windowsOnly = true,
};

// The key a machine with a directory service has.
inline constexpr const char* kDirectoryKey = "SYSTEM\\CurrentControlSet\\Services\\NTDS\\Parameters";

// Install the certificate and key at `location` for the directory service (machine::Run); return
// what the result says beside success.
util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location);

// Return what an "ldaps" installation of `cert` does on `m`.
util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation& inst,
                                     const machine::Certificate& cert);

}  // namespace ldaps
