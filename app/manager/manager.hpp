// The agent loop: poll for a task, run it, report it, again; beside it a heartbeat every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"
#include "util/timer.hpp"

namespace manager {

// A task kind: takes the task's certificate ID and returns its report.
using TaskKind = std::function<task::Report(std::int64_t certificateId)>;

// One row of the dispatch table: the exact task type, its kind, and the console line's
// prefix when the kind's report carries an error (the line is prefix, a blank, the error).
struct DispatchRow {
  std::string type;
  TaskKind run;
  std::string failurePrefix;
};

// Renew the key and CSR of certificate `certificateId` and upload the CSR; return the report.
task::Report RunCSR(std::int64_t certificateId);

// Return the agent's dispatch table.
std::vector<DispatchRow> DispatchTable();

// An installer: puts the stored certificate at `location` into service for one installation.
using Installer = std::function<util::Status(config::Installation, store::StoreLocation)>;

// One row of the installer table: the exact installation type, its installer, and the
// prefix of an installation's message when the installer fails.
struct InstallerRow {
  std::string type;
  Installer install;
  std::string failurePrefix;
};

// Return the agent's installer table.
std::vector<InstallerRow> InstallerTable();

// Download, store and install certificate `certificateId` into every configured target;
// return the report with its summary and one result per installation.
task::Report RunInstalls(std::int64_t certificateId);

// Return the report of installing the stored certificate at `location` for every installation
// of `entry` through `table` (no download, no storing), with `held` as the validation result
// and `start` as the task's start; the summary's duration runs from `start`.
task::Report installAll(const config::CertificateConfig& entry, const store::StoreLocation& location, util::Status held,
                        const std::vector<InstallerRow>& table, timer::Clock::time_point start);

// The server calls the loop makes.
struct Api {
  std::function<util::Result<std::optional<task::Task>>()> getTask;
  std::function<util::Result<std::optional<task::Task>>(std::int64_t, const task::TaskResponse&)> reportTask;
  std::function<util::Status()> heartbeat;
};

// Return the calls that go to the real server.
Api ServerApi();

inline constexpr std::chrono::seconds kPauseAfterError{10};
inline constexpr std::chrono::seconds kPauseWhenIdle{20};
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Return the outcome of `t` run through `table`.
task::TaskResponse executeTask(const task::Task& t, const std::vector<DispatchRow>& table);

// Poll once, run and report any task; return how long to pause before the next poll.
std::chrono::seconds pollOnce(const Api& api, const std::vector<DispatchRow>& table);

// Beat every period on the grid counted from the call's start while `keepGoing()` holds
// before a beat; missed ticks are dropped, beats never overlap.
void heartbeatLoop(const Api& api, timer::Timer& t, const std::function<bool()>& keepGoing);

// Run the loop with `api`, `table` and `t` while `keepGoing()` holds before a poll.
void loop(const Api& api, const std::vector<DispatchRow>& table, timer::Timer& t,
          const std::function<bool()>& keepGoing);

// Start the heartbeat thread, then run the loop for ever.
[[noreturn]] void Run();

}  // namespace manager
