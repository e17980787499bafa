// The Apache installer: the stored certificate and chain (or full chain) and key to the paths
// an installation names, then its reload command through "sh" (the file installers' core,
// app/installers/files).
#pragma once

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace apache {

// The config keys of the "apache" type: the key and the reload command, and either the full
// chain or the certificate and the chain.
inline const config::TypeRule kRule{
    .type = "apache",
    .keys =
        {
            {.name = "key_path", .kind = config::KeyKind::destination, .need = config::Need::always},
            {.name = "reload", .kind = config::KeyKind::command, .need = config::Need::always},
            {.name = "cert_path", .kind = config::KeyKind::destination, .need = config::Need::unlessAlternative},
            {.name = "chain_path", .kind = config::KeyKind::destination, .need = config::Need::unlessAlternative},
            {.name = "fullchain_path", .kind = config::KeyKind::destination, .need = config::Need::optional},
            {.name = "config_test", .kind = config::KeyKind::command, .need = config::Need::optional},
            {.name = "verify_tls", .kind = config::KeyKind::address, .need = config::Need::optional},
            {.name = "verify_tls_name", .kind = config::KeyKind::other, .need = config::Need::optional},
        },
    .alternative = "fullchain_path",
};

// Put the certificate stored at `location` into service for the Apache installation `inst`, its
// programs run and the task journaled through `ctx`; return the error of the first step that failed.
util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location);

}  // namespace apache
