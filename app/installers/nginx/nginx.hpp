// The nginx installer: the stored full chain and key to the paths an installation names, then
// its reload command through "sh" (the file installers' core, app/installers/files).
#pragma once

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace nginx {

// The config keys of the "nginx" type.
inline const config::TypeRule kKeys{"nginx", {"fullchain_path", "key_path", "reload"},        {}, {},
                                    {},      {"config_test", "verify_tls", "verify_tls_name"}};

// Put the certificate stored at `location` into service for the nginx installation `inst`;
// return the error of the first step that failed.
util::Status Install(config::Installation inst, store::StoreLocation location);

}  // namespace nginx
