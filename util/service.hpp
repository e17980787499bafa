// The service host: running under the platform's service manager or in a console,
// and registering, removing, starting and stopping the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace service {

struct Definition {
  std::string name;
  std::string displayName;
  std::string description;
  // The folder of the unit file where systemd is the service manager; empty: the administrator's
  // own, /etc/systemd/system. Windows does not use it.
  std::string unitDir;
  // How long a stop may take before the service manager kills what is left of the service (the
  // systemd unit's TimeoutStopSec; Windows does not use it).
  std::chrono::seconds stopTimeout{90};
};

using Hook = std::function<util::Status()>;

// Return true when the platform's service manager started this process (service mode);
// decided once, at the first call.
util::Result<bool> ServiceMode();
// Run the program (`start` at once, `stop` when asked to stop); return when it has stopped.
util::Status Run(const Definition& def, const Hook& start, const Hook& stop);
// Tell the service manager that the stop goes on and may take `hint` more, so that it waits
// (Windows: SERVICE_STOP_PENDING with the next check point and the wait hint). Nothing outside
// service mode, nor where the manager has no such report (systemd waits its stop time-out).
void StopPending(std::chrono::milliseconds hint);
// Register the service `def` for the running executable.
util::Status Install(const Definition& def);
// Remove the service `def`.
util::Status Uninstall(const Definition& def);
// Ask the service manager to start `def`.
util::Status Start(const Definition& def);
// Ask the service manager to stop `def` and wait for it.
util::Status Stop(const Definition& def);

}  // namespace service
