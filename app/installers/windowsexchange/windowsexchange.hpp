// The Exchange installer: imports the certificate's PFX into Exchange, enables it for IIS, SMTP,
// POP and IMAP, binds it to IIS's three SSL endpoints and restarts IIS.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace windowsexchange {

// The config keys of the "windows_exchange" type: none, the installation names no target.
inline const config::TypeRule kRule{.type = "windows_exchange"};

// Install the PFX at `location`.PFXFile on the local Exchange server; `installation` is not
// read; its programs run through `ctx`.run. Return the first step's failure (IIS is then not
// restarted).
util::Status Install(const context::Context& ctx, const config::Installation& installation,
                     const store::StoreLocation& location);

}  // namespace windowsexchange
