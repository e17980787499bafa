// The Apache installer: the stored certificate and chain (or full chain) and key to the paths
// an installation names, then its reload command through "sh" (the file installers' core,
// app/installers/files).
#pragma once

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace apache {

// The config keys of the "apache" type: the key and the reload command, and either the full
// chain or the certificate and the chain.
inline const config::TypeRule kKeys{"apache",
                                    {"key_path", "reload"},
                                    {"cert_path", "chain_path"},
                                    "fullchain_path",
                                    {},
                                    {"fullchain_path", "config_test", "verify_tls", "verify_tls_name"}};

// Put the certificate stored at `location` into service for the Apache installation `inst`;
// return the error of the first step that failed.
util::Status Install(config::Installation inst, store::StoreLocation location);

}  // namespace apache
