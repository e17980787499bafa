// The "sqlserver" installer: the certificate of one SQL Server instance. The certificate goes
// into the machine's "My" store with read access to its key for the instance's service
// account, the instance's network settings name its thumbprint, and the instance's service is
// restarted, since SQL Server reads the setting only as it starts.
#pragma once

#include <chrono>

#include "app/config/config.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace sqlserver {

// The config keys of the "sqlserver" type: the instance ("MSSQLSERVER" for the default one),
// and "restart" ("no": the administrator restarts it).
inline const config::TypeRule kRule{
    .type = "sqlserver",
    .keys =
        {
            {.name = "instance", .kind = config::KeyKind::other, .need = config::Need::always},
            {.name = "restart", .kind = config::KeyKind::other, .need = config::Need::optional},
            machine::kRemovePrevious,
        },
    .windowsOnly = true,
};

// How long each wait of the restart may take: a large instance recovers its databases first.
inline constexpr std::chrono::minutes kRestartBound{3};

// Install the certificate and key at `location` for the SQL Server instance `installation` names
// (machine::Run); return what the result says beside success.
util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location);

// Return the service of instance `instance`: "MSSQLSERVER", or "MSSQL$" and the instance's name.
std::string ServiceOf(const std::string& instance);

// Return what a "sqlserver" installation of `cert` does on `m`.
util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation& inst,
                                     const machine::Certificate& cert);

}  // namespace sqlserver
