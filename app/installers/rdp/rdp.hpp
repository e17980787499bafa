// The "rdp" installer: Remote Desktop's certificate. The certificate goes into the machine's
// "My" store with read access to its key for NETWORK SERVICE, and the RDP listener's value
// names its thumbprint; new connections use it, nothing restarts.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace rdp {

// The config keys of the "rdp" type.
inline const config::TypeRule kRule{
    .type = "rdp",
    .keys = {machine::kRemovePrevious},
    .windowsOnly = true,
};

// Install the certificate and key at `location` for Remote Desktop (machine::Run); return what
// the result says beside success.
util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location);

// Return what an "rdp" installation of `cert` does on `m`.
util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation& inst,
                                     const machine::Certificate& cert);

}  // namespace rdp
