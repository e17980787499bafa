#include <thread>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/api/tasks/tasks.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/paths/paths.hpp"
#include "app/stopping/stopping.hpp"
#include "util/out.hpp"

namespace manager {

Api ServerApi() { return Api{tasks::GetTask, tasks::ReportTask, heartbeat::Heartbeat}; }

task::TaskResponse executeTask(const task::Task& t, const std::vector<DispatchRow>& table) {
  task::TaskResponse resp;
  for (const auto& row : table) {
    if (row.type != t.TaskType) continue;
    resp.Report = row.run(t.CertificateID);
    if (resp.Report.Error.empty()) {
      resp.Status = "completed";
    } else {
      resp.Status = "failed";
      // A task cut off by a stop fails because its programs were ended: the stop's own line
      // says so instead.
      if (!stopping::Requested()) out::Line(row.failurePrefix + " " + resp.Report.Error);
    }
    return resp;
  }
  resp.Status = "failed";
  resp.Report.Error = "unsupported task type: " + t.TaskType;
  return resp;
}

std::chrono::seconds pollOnce(const Api& api, const std::vector<DispatchRow>& table) {
  auto got = api.getTask();
  if (!got) {
    out::Line("Error finding task: " + got.error().message());
    return kPauseAfterError;
  }
  if (!*got) {
    out::Line("No tasks available (20s)");
    return kPauseWhenIdle;
  }
  const task::Task& t = **got;
  out::Line("*** TASK " + std::to_string(t.ID) + ", TYPE: " + t.TaskType);
  Tracker& tracker = LoopTracker();
  tracker.Begin(t);
  task::TaskResponse resp;
  {
    // Without a base directory (tests) nothing is journaled.
    journal::TaskScope scope({t.ID, t.CertificateID, paths::BaseDir().empty() ? std::string() : paths::Journal()});
    resp = executeTask(t, table);
  }
  // A stop asked for meanwhile reports the task itself.
  if (!tracker.Finish(resp)) return std::chrono::seconds(0);
  // Unattended, a failure must be findable afterwards: the service's logs get one line that
  // names the task, whatever the console showed of it.
  if (resp.Status == "failed") {
    out::ServiceLine("Task " + std::to_string(t.ID) + " (" + t.TaskType + ") failed: " + resp.Report.Error,
                     out::Level::error);
  }
  // The answer to a report carries nothing the loop needs; a failed report is not retried,
  // but an administrator must be able to see that the server never heard of the outcome.
  if (auto reported = api.reportTask(t.ID, resp); !reported) {
    out::Line("Error reporting task " + std::to_string(t.ID) + ": " + reported.error().message());
  }
  tracker.Reported();
  return std::chrono::seconds(0);
}

void loop(const Api& api, const std::vector<DispatchRow>& table, timer::Timer& t,
          const std::function<bool()>& keepGoing) {
  while (keepGoing()) {
    auto pause = pollOnce(api, table);
    if (pause.count() > 0) t.SleepFor(pause);
  }
}

void heartbeatLoop(const Api& api, timer::Timer& t, const std::function<bool()>& keepGoing) {
  const auto start = t.Now();
  const auto period = std::chrono::duration_cast<timer::Clock::duration>(kHeartbeatPeriod);
  std::int64_t k = 1;  // index of the next tick on the grid start + k * period
  while (true) {
    t.SleepUntil(start + k * period);
    if (!keepGoing()) return;
    const auto beatStart = t.Now();
    if (auto st = api.heartbeat(); st) {
      out::Line("\u2764\ufe0f Heartbeat sent successfully ");
    } else {
      out::Line("Error sending heartbeat: " + st.error().message());
    }
    // The next tick is the first grid point after this beat began. When it fell during the
    // beat, the sleep returns at once; ticks beyond it were missed and are dropped.
    k = (beatStart - start) / period + 1;
  }
}

void Run() {
  Api api = ServerApi();
  // Before the first poll: what an agent killed during an installation left is put back.
  recover(api, paths::Journal(), paths::Outbox(), std::chrono::seconds(10));
  std::vector<DispatchRow> table = DispatchTable();
  std::thread([api] { heartbeatLoop(api, timer::Real(), [] { return true; }); }).detach();
  loop(api, table, timer::Real(), [] { return !stopping::Requested(); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace manager
