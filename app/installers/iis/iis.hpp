// The IIS installer: imports the certificate's PFX into the machine store and assigns it to
// the HTTPS bindings of one IIS site whose host name matches, all through Windows PowerShell.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace iis {

// The config keys of the "iis" type: the site, the host name that selects its bindings,
// "rebind: previous", which also moves every site's HTTPS bindings that used the certificate
// stored before this one, and "remove_previous", which then removes that certificate with its
// key from the machine's store unless a binding or a registry value still names it.
inline const config::TypeRule kRule{
    .type = "iis",
    .keys =
        {
            {.name = "site", .kind = config::KeyKind::other, .need = config::Need::always},
            {.name = "hostname", .kind = config::KeyKind::other, .need = config::Need::optional},
            {.name = "rebind", .kind = config::KeyKind::other, .need = config::Need::optional, .values = {"previous"}},
            machine::kRemovePrevious,
        },
};

// Install the PFX at `location`.PFXFile on the site that `installation` names ("site", and
// "hostname" to select its bindings); with "rebind: previous" also on every HTTPS binding of any
// site that used the certificate in `location`.BackupDir; with "remove_previous: true" then
// that certificate removed unless still named. PowerShell runs through `ctx`.run. Return the
// first step's failure, else what became of the previous certificate (empty without
// "remove_previous"), which goes in the result and never fails the installation.
util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location);

}  // namespace iis
