// The Exchange installer: imports the certificate's PFX into Exchange, enables it for IIS, SMTP,
// POP and IMAP, binds it to IIS's three SSL endpoints and restarts IIS.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/powershell/powershell.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace windowsexchange {

// Install the PFX at `location`.PFXFile on the local Exchange server; `installation` is not
// read. Return the first step's failure (IIS is then not restarted).
util::Status Install(config::Installation installation, store::StoreLocation location);

// Return the outcome of Install with every outside program run through `run`.
util::Status install(const store::StoreLocation& location, const powershell::Runner& run);

}  // namespace windowsexchange
