#include "app/agent/agent.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/check/check.hpp"
#include "app/events/events.hpp"
#include "app/manager/manager.hpp"
#include "app/paths/paths.hpp"
#include "app/settings/settings.hpp"
#include "app/state/state.hpp"
#include "app/status/status.hpp"
#include "util/acl.hpp"
#include "util/eventlog.hpp"
#include "util/lock.hpp"
#include "util/out.hpp"
#include "util/process.hpp"

namespace agent {
namespace {

// The log file's limits; VASTREL_LOG_MAX_BYTES (a positive decimal) replaces the size limit.
logfile::Limits logLimits() {
  logfile::Limits limits;
  if (auto bytes = settings::LogMaxBytes()) limits.maxBytes = *bytes;
  return limits;
}

// One agent per folder: two would take the same tasks' files from under each other. The lock
// is held until the process ends, however it ends.
util::Status takeLock() {
  static std::optional<lock::Held> held;
  TRY(acl::MakeProtectedDirs(paths::Data()));
  auto taken = lock::Take(paths::LockFile());
  if (!taken && taken.error().held) {
    util::Error e = util::Wrap("another agent already runs from " + paths::BaseDir(), taken.error().error);
    eventlog::Write(events::kAlreadyRunning, eventlog::Type::error, e.message());
    return util::Fail(std::move(e));
  }
  // No agent runs: something else is in the lock's place, or the lock could not be tried.
  if (!taken) {
    util::Error e = util::Wrap("cannot take the agent's lock", taken.error().error);
    eventlog::Write(events::kError, eventlog::Type::error, e.message());
    return util::Fail(std::move(e));
  }
  held.emplace(std::move(*taken));
  return {};
}

// In service mode nobody reads the console: every line also goes to the log file below the
// executable, and start, stop, failed tasks and errors to the event log.
util::Status startServiceLogs() {
  // Without its log file the agent still works; the event log and the service manager's own
  // record of standard error say why the file is missing. The folder is made for the service
  // and administrators only: the log tells what the agent does with which certificates.
  util::Status st = acl::MakeProtectedDirs(paths::Logs());
  if (st) st = out::EnableLogFile(paths::LogFile(), logLimits());
  if (!st) out::ErrLine("Error opening log file: " + st.error().message());
  return {};
}

}  // namespace

const service::Definition& Definition() {
  // The service manager waits past the grace an installation has to finish at a stop.
  static const service::Definition def{"vastrel-agent", "Vastrel Agent", "Certificate management agent",
                                       settings::SystemdUnitDir(), manager::kStopGrace + std::chrono::seconds(30)};
  return def;
}

util::Status Program::Start() {
  std::thread(run).detach();
  return {};
}

util::Status Program::Stop() {
  // A file installation in progress may finish (or is put back); whatever else runs is cut off
  // with its programs, and the task is reported.
  auto grace = settings::StopGraceSeconds();
  manager::Stop(grace ? std::chrono::seconds(*grace) : std::chrono::milliseconds(manager::kStopGrace),
                [] { service::StopPending(std::chrono::seconds(5)); });
  state::Flush();
  out::Line("\U0001F6D1 Vastrel Agent stopped");
  eventlog::Write(events::kStopped, eventlog::Type::information, "Vastrel Agent stopped");
  return {};
}

void Program::run() {
  // A failed start-up ends the process here, with status 1 and without reporting a stop to the
  // service manager. _Exit, because the service host's thread still runs and must not see
  // static objects destroyed under it.
  if (auto st = bootstrap::Init(); !st) {
    bootstrap::WriteFailure(st.error());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  state::Begin(paths::StateFile());
  out::Line("\U0001F680 Vastrel Agent started");
  eventlog::Write(events::kStarted, eventlog::Type::information, "Vastrel Agent started");
  manager::Run();
}

util::Status RunAgent() {
  bool serviceMode = false;
  TRY_ASSIGN(serviceMode, service::ServiceMode());
  if (serviceMode) {
    if (auto st = eventlog::Open(Definition().name); !st)
      out::ErrLine("Event log unavailable: " + st.error().message());
  }
  // The lock comes before anything is written below data/ or into the log.
  TRY(bootstrap::InitBaseDir());
  TRY(takeLock());
  if (serviceMode) TRY(startServiceLogs());
  Program program;
  return service::Run(
      Definition(), [&] { return program.Start(); }, [&] { return program.Stop(); });
}

util::Result<int> Handle(const std::vector<std::string>& words) {
  const auto& def = Definition();
  const std::string& command = words.at(0);
  auto zero = [](util::Status st) -> util::Result<int> {
    if (!st) return util::Fail(st.error());
    return 0;
  };
  if (command == "install") return zero(service::Install(def));
  if (command == "uninstall") return zero(service::Uninstall(def));
  if (command == "start") return zero(service::Start(def));
  if (command == "stop") return zero(service::Stop(def));
  if (command == "check") return zero(check::Run());
  if (command == "status") {
    const bool json = words.size() > 1 && words[1] == "--json";
    return static_cast<int>(status::Run(json ? status::Format::json : status::Format::text));
  }
  if (command == "help" || command == "--help" || command == "-h") {
    TRY(bootstrap::InitBaseDir());
    out::Raw(HelpText());
    return 0;
  }
  if (command == "version" || command == "--version") {
    TRY(bootstrap::InitBaseDir());
    out::Raw(VersionText());
    return 0;
  }
  // The line after says what would have been understood, so a typo needs no manual.
  return util::Fail("\u26A0\uFE0F Unsupported command: " + command +
                    "\nrun with no argument, or one of: install, uninstall, start, stop, check, status, help, version");
}

}  // namespace agent
