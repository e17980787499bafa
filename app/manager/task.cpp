#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/api/tasks/tasks.hpp"
#include "app/events/events.hpp"
#include "app/installers/files/files.hpp"
#include "app/installers/types/types.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/metrics/metrics.hpp"
#include "app/paths/paths.hpp"
#include "app/state/state.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"

namespace manager {
namespace {

// Say in one line that the server asked for a pause before the next `what` ("poll").
void sayPause(const httpclient::Failure& f, std::chrono::milliseconds wait, const std::string& what) {
  out::Line("The server asked for a pause (" + std::to_string(f.status) + "): no " + what + " before " +
            timer::Utc(std::chrono::system_clock::now() + wait));
}

}  // namespace

Api ServerApi() {
  auto report = [](std::int64_t id, const std::string& body) -> httpclient::Answer<void> {
    auto sent = tasks::SendReport(id, body);
    if (!sent) return std::unexpected(sent.error());
    return {};
  };
  return Api{tasks::GetTask, report, heartbeat::Heartbeat};
}

std::chrono::milliseconds Backoff::Failed() {
  ++failures_;
  std::chrono::milliseconds pause = kPauseAfterError;
  for (int k = 1; k < failures_ && pause < kMaxPauseAfterError; ++k) pause *= 2;
  pause = std::min<std::chrono::milliseconds>(pause, kMaxPauseAfterError);
  if (failures_ == 1) return pause;
  const double factor = 0.8 + 0.4 * std::clamp(random_(), 0.0, 1.0);
  return std::chrono::milliseconds(std::llround(static_cast<double>(pause.count()) * factor));
}

std::chrono::milliseconds Backoff::Spread(std::chrono::milliseconds pause) { return outbox::Spread(pause, random_()); }

std::chrono::seconds retryAfter(const httpclient::Failure& f) {
  if (!f.retryAfter || (f.status != 429 && f.status != 503)) return std::chrono::seconds(0);
  return std::min(*f.retryAfter, outbox::kMaxRetryAfter);
}

task::TaskResponse executeTask(const context::Context& ctx, const task::Task& t,
                               const std::vector<DispatchRow>& table) {
  task::TaskResponse resp;
  for (const auto& row : table) {
    if (row.type != t.TaskType) continue;
    resp.Report = row.run(ctx, t.CertificateID);
    if (resp.Report.Error.empty()) {
      resp.Status = "completed";
    } else {
      resp.Status = "failed";
      // A task cut off by a stop fails because its programs were ended: the stop's own line
      // says so instead.
      if (!ctx.stop.Requested()) out::Line(row.failurePrefix + " " + resp.Report.Error);
    }
    boundReport(resp);  // measured as it is sent
    return resp;
  }
  resp.Status = "failed";
  resp.Report.Error = "unsupported task type: " + t.TaskType;
  return resp;
}

std::chrono::milliseconds pollOnce(const Api& api, const std::vector<DispatchRow>& table, Backoff& backoff,
                                   outbox::Outbox& reports) {
  auto got = api.getTask();
  if (!got) {
    out::Line("Error finding task: " + got.error().error.message());
    auto pause = backoff.Failed();
    if (auto wait = retryAfter(got.error()); wait.count() > 0) {
      // Told to wait, a fleet would come back in one second: each agent adds a random part.
      const bool longer = wait > pause;
      pause = backoff.Spread(std::max<std::chrono::milliseconds>(pause, wait));
      if (longer) sayPause(got.error(), pause, "poll");
    }
    return pause;
  }
  state::RecordPoll();
  backoff.Reset();
  if (!*got) {
    out::Line("No tasks available (20s)");
    return kPauseWhenIdle;
  }
  const task::Task& t = **got;
  // Recorded before anything else: from here a kill leaves the task for the next start to report.
  Tracker& tracker = LoopTracker();
  tracker.Begin(t);
  out::Line("*** TASK " + std::to_string(t.ID) + ", TYPE: " + t.TaskType);
  // Without a base directory (tests) nothing is journaled.
  const context::Context ctx = context::Agent(
      {t.ID, t.CertificateID, paths::BaseDir().empty() ? std::string() : paths::Journal(), std::string()}, LoopStop());
  task::TaskResponse resp = executeTask(ctx, t, table);
  state::RecordTask(t.TaskType, resp.Status);
  // A stop asked for meanwhile reports the task itself.
  if (!tracker.Finish(resp)) return std::chrono::seconds(0);
  // Unattended, a failure must be findable afterwards: the service's logs get one line that
  // names the task, whatever the console showed of it.
  if (resp.Status == "failed") {
    const std::string line = "Task " + std::to_string(t.ID) + " (" + t.TaskType + ") failed: " + resp.Report.Error;
    out::ServiceLine(line, out::Level::info);
    eventlog::Write(events::kTaskFailed, eventlog::Type::error, line);
  }
  // A report the server did not take is kept and sent again before a later poll.
  reports.Deliver(t.ID, resp, api.reportTask);
  tracker.Reported();
  metrics::Update();
  return std::chrono::milliseconds(0);
}

void loop(const Api& api, const std::vector<DispatchRow>& table, timer::Timer& t,
          const std::function<bool()>& keepGoing, Backoff& backoff, outbox::Outbox& reports) {
  while (keepGoing()) {
    reports.Flush(api.reportTask);
    auto pause = pollOnce(api, table, backoff, reports);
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
    auto resumeAt = beatStart;  // the server's pause, when it asks for one
    if (auto st = api.heartbeat(); st) {
      out::Line("\u2764\ufe0f Heartbeat sent successfully ");
      state::RecordHeartbeat();
    } else {
      out::Line("Error sending heartbeat: " + st.error().error.message());
      if (auto wait = retryAfter(st.error()); wait.count() > 0) {
        sayPause(st.error(), wait, "heartbeat");
        resumeAt = beatStart + wait;
      }
    }
    metrics::Update();
    // The next tick is the first grid point after this beat began (or after the pause the
    // server asked for). When it fell during the beat, the sleep returns at once; ticks beyond
    // it were missed and are dropped.
    k = (beatStart - start) / period + 1;
    if (resumeAt > beatStart) k = std::max(k, (resumeAt - start + period - timer::Clock::duration(1)) / period);
  }
}

std::vector<std::string> configuredDestinations(const config::CertificatesConfig& cfg, const config::TypeRules& rules) {
  std::vector<std::string> destinations;
  for (const auto& cert : cfg.Certificates) {
    for (const auto& inst : cert.Installations) {
      for (const auto& [key, path] : config::Destinations(rules, inst)) {
        destinations.push_back(path);
        if (auto resolved = fs::Resolved(path); resolved && *resolved != path) destinations.push_back(*resolved);
      }
    }
  }
  return destinations;
}

void Run() {
  Api api = ServerApi();
  // A write of the agent's own files cut off by a kill leaves its temporary file; the file itself
  // is whole (the old or the new content).
  for (const auto& folder : fs::FoldersBelow(paths::Data())) {
    for (const auto& path : fs::UnfinishedWrites(folder)) {
      if (auto removed = fs::RemoveFile(path); !removed) out::Warning(removed.error().message());
    }
  }
  // Start-up obeys a journal only for the destinations the configuration names.
  const std::vector<std::string> destinations = configuredDestinations(config::Certificates(), types::Rules());
  // Before the first poll: what an agent killed during an installation left is put back, and
  // every task it had taken and not reported is reported.
  recover(paths::Journal(), paths::Tasks(), paths::Outbox(), journal::Allowed{destinations, paths::BaseDir()});
  // A kill between making an installation's temporary files and writing its journal leaves them
  // unnamed: they go now, from beside every destination the configuration lists.
  files::RemoveLeftovers(destinations, paths::Journal());
  LoopTracker().KeepRecordsIn(paths::Tasks());
  std::vector<DispatchRow> table = DispatchTable();
  std::thread([api] { heartbeatLoop(api, timer::Real(), [] { return true; }); }).detach();
  std::mt19937_64 engine{std::random_device{}()};
  Backoff backoff([&engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); });
  outbox::Outbox reports(paths::Outbox(), [] { return std::chrono::system_clock::now(); });
  loop(
      api, table, timer::Real(), [] { return !LoopStop().Requested(); }, backoff, reports);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace manager
