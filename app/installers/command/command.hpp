// The command installer: a command of the administrator's own, run through the platform's shell
// once the certificate is stored (after the installations before it), with the certificate's
// facts in its environment: reload a service the agent does not know, copy the files to an
// appliance, tell someone. What it did cannot be undone; it must be safe to run again.
#pragma once

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace command {

// The config keys of the "command" type.
inline const config::TypeRule kRule{
    .type = "command",
    .keys =
        {
            {.name = "command", .kind = config::KeyKind::command, .need = config::Need::always},
            {.name = "timeout", .kind = config::KeyKind::seconds, .need = config::Need::optional},
        },
};

// Run the command of installation `inst` for the certificate stored at `location` through
// `ctx`.shell, with the facts of `ctx`.task; return the runner's error followed by the last lines
// of the command's output when it fails.
util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location);

}  // namespace command
