// Inside the manager (and its tests): the loop, the heartbeat and the installation task with
// their tables, server calls and clock given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/types/types.hpp"
#include "app/manager/manager.hpp"
#include "app/store/store.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"
#include "util/timer.hpp"

namespace manager {

// The server calls the loop makes.
struct Api {
  std::function<util::Result<std::optional<task::Task>>()> getTask;
  std::function<util::Result<std::optional<task::Task>>(std::int64_t, const task::TaskResponse&)> reportTask;
  std::function<util::Status()> heartbeat;
};

// Return the calls that go to the real server.
Api ServerApi();

// Return the report of installing the stored certificate at `location` for every installation
// of `entry` through `table` (no download, no storing), with `held` as the validation result
// and `start` as the task's start; the summary's duration runs from `start`.
task::Report installAll(const config::CertificateConfig& entry, const store::StoreLocation& location, util::Status held,
                        const std::vector<types::Type>& table, timer::Clock::time_point start);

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

}  // namespace manager
