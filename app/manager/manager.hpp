// The agent loop: poll for a task, run it, report it, again; beside it a heartbeat every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/installers/context/context.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"
#include "util/timer.hpp"

namespace manager {

// A task kind: takes what the task runs with (its installations' context) and its certificate
// ID, and returns its report.
using TaskKind = std::function<task::Report(const context::Context& ctx, std::int64_t certificateId)>;

// One row of the dispatch table: the exact task type, its kind, and the console line's
// prefix when the kind's report carries an error (the line is prefix, a blank, the error).
struct DispatchRow {
  std::string type;
  TaskKind run;
  std::string failurePrefix;
};

// Renew the key and CSR of certificate `certificateId` and upload the CSR; return the report,
// its duration read from `clock`.
task::Report RunCSR(std::int64_t certificateId, timer::Timer& clock);

// Return the agent's dispatch table.
std::vector<DispatchRow> DispatchTable();

// Download, store and install certificate `certificateId` into every configured target, each
// installer given `ctx`; return the report with its summary and one result per installation.
task::Report RunInstalls(const context::Context& ctx, std::int64_t certificateId);

inline constexpr std::chrono::seconds kPauseAfterError{10};
inline constexpr std::chrono::seconds kPauseWhenIdle{20};
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// How long a stop lets a file installation in progress finish (systemd waits 90 s by default).
inline constexpr std::chrono::seconds kStopGrace{60};

// Put back what an agent killed during a file installation left (its journals, where start-up may
// obey them), report every task it had taken and not reported, then start the heartbeat thread
// and run the loop until a stop.
[[noreturn]] void Run();

// Stop the agent's work: let a file installation in progress finish within `grace` (past it,
// kill its program and put its files back), end every program the agent runs, and report the
// task cut off "failed" (kept for the next start when the server does not take it within a few
// seconds). `tick` is called about once a second while it waits. Returns when the process may end.
void Stop(std::chrono::milliseconds grace, const std::function<void()>& tick);

}  // namespace manager
