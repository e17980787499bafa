// The agent loop: poll for a task, run it, report it, again; beside it a heartbeat every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/task/task.hpp"
#include "util/error.hpp"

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

// Download, store and install certificate `certificateId` into every configured target;
// return the report with its summary and one result per installation.
task::Report RunInstalls(std::int64_t certificateId);

inline constexpr std::chrono::seconds kPauseAfterError{10};
inline constexpr std::chrono::seconds kPauseWhenIdle{20};
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// Start the heartbeat thread, then run the loop for ever.
[[noreturn]] void Run();

}  // namespace manager
