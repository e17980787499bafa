// A stop and a start after a kill: the task cut off is reported, whatever the agent was doing.
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "app/events/events.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/paths/paths.hpp"
#include "app/stopping/stopping.hpp"
#include "util/eventlog.hpp"
#include "util/out.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace manager {
namespace {

constexpr const char* kStoppedDuringTask = "the agent was stopped during the task";

task::TaskResponse failed(std::string error) {
  task::TaskResponse resp;
  resp.Status = "failed";
  resp.Report.Error = std::move(error);
  return resp;
}

// Send the report of task `id` through `api`; when the server has not taken it within `bound`,
// keep it in the outbox folder `outbox` (a report the server refused is not kept). The request
// goes on in the background until the process ends.
void reportWithin(const Api& api, std::int64_t id, const task::TaskResponse& resp, std::chrono::milliseconds bound,
                  const std::string& outbox) {
  auto sent = std::make_shared<std::promise<httpclient::Answer<void>>>();
  auto answered = sent->get_future();
  std::thread([report = api.reportTask, id, body = task::ToJson(resp), sent] {
    sent->set_value(report(id, body));
  }).detach();
  const std::string head = "Error reporting task " + std::to_string(id) + ": ";
  std::string reason = "no answer from the server";
  if (answered.wait_for(bound) == std::future_status::ready) {
    auto answer = answered.get();
    if (answer) return;
    switch (outbox::Judge(answer.error())) {
      case outbox::Verdict::taken:
        return;
      case outbox::Verdict::refused:
        out::Line(head + answer.error().error.message() + "; the server refused the report, it is not sent again");
        return;
      case outbox::Verdict::again:
        reason = answer.error().error.message();
        break;
    }
  }
  if (auto kept = keepReport(outbox, id, resp); !kept) {
    out::Line(head + reason + "; the report could not be kept, it is lost: " + kept.error().message());
    return;
  }
  out::Line(head + reason + "; the report is kept and sent again after the next start");
}

}  // namespace

util::Status keepReport(const std::string& outbox, std::int64_t taskId, const task::TaskResponse& resp) {
  outbox::Outbox box(outbox, [] { return outbox::WallClock::now(); });
  return box.Keep(taskId, task::ToJson(resp), 0, box.Now());
}

void Tracker::Begin(const task::Task& t) {
  std::lock_guard lock(mu_);
  phase_ = Phase::running;
  task_ = t;
}

bool Tracker::Finish(const task::TaskResponse& resp) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::taken) {
      phase_ = Phase::idle;
      return false;
    }
    if (stopping::Requested()) {
      phase_ = Phase::handedOver;
      response_ = resp;
    } else {
      phase_ = Phase::reporting;
      return true;
    }
  }
  changed_.notify_all();
  return false;
}

void Tracker::Reported() {
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::idle;
  }
  changed_.notify_all();
}

std::optional<Tracker::Taken> Tracker::TakeForStop(std::chrono::milliseconds handOver,
                                                   std::chrono::milliseconds reportWait) {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::running && handOver.count() > 0) {
    changed_.wait_for(lock, handOver, [&] { return phase_ != Phase::running; });
  }
  switch (phase_) {
    case Phase::idle:
    case Phase::taken:
      return std::nullopt;
    case Phase::reporting:
      changed_.wait_for(lock, reportWait, [&] { return phase_ == Phase::idle; });
      return std::nullopt;
    case Phase::handedOver:
      phase_ = Phase::idle;
      return Taken{task_, response_};
    case Phase::running:
      phase_ = Phase::taken;
      return Taken{task_, failed(kStoppedDuringTask)};
  }
  return std::nullopt;
}

Tracker& LoopTracker() {
  static Tracker tracker;
  return tracker;
}

void stopWith(const Api& api, Tracker& tracker, const StopTimes& times, const std::function<void()>& tick,
              const std::string& outbox) {
  stopping::Request();
  const bool installing = stopping::SectionRunning();
  if (!stopping::WaitForSections(times.grace, tick)) {
    // Past the grace: the installation's program is killed (and any it starts next) until the
    // installation has put its files back.
    out::Line("The installation in progress did not finish in time: ending it and putting its files back");
    stopping::Abort();
    const auto until = std::chrono::steady_clock::now() + times.restore;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      process::EndAll();
      ended = stopping::WaitForSections(std::chrono::milliseconds(100), tick);
    }
    if (!ended) {
      // Its journal stays; the next start puts the files back and reports the task.
      process::EndAll();
      (void)tracker.TakeForStop(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
      return;
    }
  }
  // Anything else the task runs (openssl, PowerShell) is cut off at once.
  process::EndAll();
  auto taken = tracker.TakeForStop(installing ? times.handOver : std::chrono::milliseconds(0), times.report);
  if (!taken) return;
  out::Line("Task " + std::to_string(taken->task.ID) + " (" + taken->task.TaskType +
            ") was cut off by the stop: " + taken->response.Report.Error);
  reportWithin(api, taken->task.ID, taken->response, times.report, outbox);
}

void Stop(std::chrono::milliseconds grace, const std::function<void()>& tick) {
  StopTimes times;
  times.grace = grace;
  stopWith(ServerApi(), LoopTracker(), times, tick, paths::Outbox());
}

void recover(const Api& api, const std::string& journalFolder, const std::string& outbox,
             std::chrono::milliseconds reportBound) {
  std::map<std::int64_t, std::string> errors;  // the report of each task cut off
  for (const auto& r : journal::RollBackAll(journalFolder)) {
    const auto& e = r.entry;
    const std::string targets = journal::Targets(e);
    std::string what = "installation \"" + text::Visible(e.installationId) + "\" (" +
                       text::Visible(e.installationType) + ") of task " + std::to_string(e.task.id);
    std::string line;
    std::string error;
    // A Windows type journals registry values and certificates, not files.
    const std::string previous =
        e.destinations.empty() ? "the previous registry values and certificates" : "the previous files";
    if (!r.status && e.destinations.empty() && e.values.empty() && e.stores.empty()) {
      line = "Error reading the journal " + r.path + ": " + r.status.error().message();
    } else if (e.ended) {
      line = "Removed the temporary and backup files of " + targets + ": the agent stopped just after " + what;
      error = "the agent stopped during the task, after installation \"" + e.installationId + "\" (" +
              e.installationType + ") had ended";
    } else if (r.status) {
      line = "Restored " + targets + ": the agent stopped during " + what;
      error = "the agent stopped during installation \"" + e.installationId + "\" (" + e.installationType + "); " +
              previous + " were restored";
    } else {
      line = "Error restoring " + targets + " (the agent stopped during " + what + "): " + r.status.error().message();
      error = "the agent stopped during installation \"" + e.installationId + "\" (" + e.installationType +
              "); restoring " + previous + " failed: " + r.status.error().message();
    }
    out::Line(line);
    eventlog::Write(events::kRollback, r.status ? eventlog::Type::information : eventlog::Type::error, line);
    if (!error.empty() && e.task.id != 0) {
      auto& all = errors[e.task.id];
      all += (all.empty() ? "" : "; ") + error;
    }
  }
  for (const auto& [id, error] : errors) reportWithin(api, id, failed(error), reportBound, outbox);
}

}  // namespace manager
