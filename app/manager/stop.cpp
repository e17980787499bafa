// A stop and a start after a kill: the task cut off is reported, whatever the agent was doing.
#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "app/events/events.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/paths/paths.hpp"
#include "app/stopping/stopping.hpp"
#include "app/taskrecord/taskrecord.hpp"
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

// Return `ids` as "\"a\", \"b\"".
std::string quotedList(const std::vector<std::string>& ids) {
  std::string all;
  for (const auto& id : ids) all += (all.empty() ? "\"" : ", \"") + id + "\"";
  return all;
}

// Return what had been done, as record `r` and the journals `journals` start-up found say:
// "installations completed: "web"; restored: "api"", or empty when neither says anything.
std::string progress(const taskrecord::Record& r, const std::vector<const journal::Recovered*>& journals) {
  std::vector<std::string> completed, failedOnes, restored, notRestored, unknown;
  for (const auto& i : r.installations) (i.succeeded ? completed : failedOnes).push_back(i.id);
  for (const auto* j : journals) {
    const auto& e = j->entry;
    const bool noted = std::any_of(r.installations.begin(), r.installations.end(),
                                   [&](const taskrecord::Installation& i) { return i.id == e.installationId; });
    if (e.ended) {
      // Ended, but the agent stopped before it noted how: the journal does not say either.
      if (!noted) unknown.push_back(e.installationId);
    } else if (j->status) {
      restored.push_back(e.installationId);
    } else {
      notRestored.push_back(e.installationId + "\" (" + j->status.error().message() + ")");
    }
  }
  std::vector<std::string> parts;
  if (!completed.empty()) parts.push_back("installations completed: " + quotedList(completed));
  if (!failedOnes.empty()) parts.push_back("failed: " + quotedList(failedOnes));
  if (!restored.empty()) parts.push_back("restored: " + quotedList(restored));
  if (!notRestored.empty()) {
    std::string all;
    for (const auto& n : notRestored) all += (all.empty() ? "\"" : ", \"") + n;
    parts.push_back("restoring the previous files failed: " + all);
  }
  if (!unknown.empty()) parts.push_back("ended, outcome not known: " + quotedList(unknown));
  if (!parts.empty() && parts.front().starts_with("failed")) parts.front().insert(0, "installations ");
  if (!parts.empty() && parts.front().starts_with("restored")) parts.front().insert(0, "installations ");
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// Send the report of task `id` through `api`; when the server has not taken it within `bound`,
// keep it in the outbox folder `outbox` (a report the server refused is not kept). The request
// goes on in the background until the process ends. Return false when the report is neither
// taken, refused nor kept.
bool reportWithin(const Api& api, std::int64_t id, const task::TaskResponse& resp, std::chrono::milliseconds bound,
                  const std::string& outbox) {
  const std::string head = "Error reporting task " + std::to_string(id) + ": ";
  // Oldest first: behind reports kept before it, it is kept and goes after them.
  if (!outbox::Outbox(outbox, [] { return outbox::WallClock::now(); }).Empty()) {
    if (auto kept = keepReport(outbox, id, resp); !kept) {
      out::Line(head + "the report could not be kept, it is lost: " + kept.error().message());
      return false;
    }
    out::Line("Report of task " + std::to_string(id) + " kept: it is sent after the reports kept before it");
    return true;
  }
  auto sent = std::make_shared<std::promise<httpclient::Answer<void>>>();
  auto answered = sent->get_future();
  std::thread([report = api.reportTask, id, body = task::ToJson(resp), sent] {
    sent->set_value(report(id, body));
  }).detach();
  std::string reason = "no answer from the server";
  if (answered.wait_for(bound) == std::future_status::ready) {
    auto answer = answered.get();
    if (answer) return true;
    switch (outbox::Judge(answer.error())) {
      case outbox::Verdict::taken:
        return true;
      case outbox::Verdict::refused:
        out::Line(head + answer.error().error.message() + "; the server refused the report, it is not sent again");
        return true;
      case outbox::Verdict::again:
        reason = answer.error().error.message();
        break;
    }
  }
  if (auto kept = keepReport(outbox, id, resp); !kept) {
    out::Line(head + reason + "; the report could not be kept: " + kept.error().message() +
              "; the next start reports the task");
    return false;
  }
  out::Line(head + reason + "; the report is kept and sent again after the next start");
  return true;
}

}  // namespace

util::Status keepReport(const std::string& outbox, std::int64_t taskId, const task::TaskResponse& resp) {
  outbox::Outbox box(outbox, [] { return outbox::WallClock::now(); });
  return box.Keep(taskId, task::ToJson(resp), 0, box.Now());
}

void Tracker::KeepRecordsIn(std::string folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}

void Tracker::writeRecord() {
  if (folder_.empty()) return;
  // One warning a task: a full disk would otherwise say so after every installation.
  if (auto st = taskrecord::Write(folder_, record_); !st && !recordWarned_) {
    recordWarned_ = true;
    out::Warning(st.error().message());
  }
}

void Tracker::Begin(const task::Task& t) {
  std::lock_guard lock(mu_);
  phase_ = Phase::running;
  task_ = t;
  record_ = taskrecord::Record{t.ID, t.CertificateID, t.TaskType, {}, {}};
  recordWarned_ = false;
  writeRecord();
}

void Tracker::Installed(const std::string& id, const std::string& type, bool succeeded) {
  std::lock_guard lock(mu_);
  // A stop that took the task has reported it: nothing is written after.
  if (phase_ != Phase::running) return;
  record_.installations.push_back({id, type, succeeded});
  writeRecord();
}

bool Tracker::Finish(const task::TaskResponse& resp) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::taken) {
      phase_ = Phase::idle;
      return false;
    }
    // From here the record holds the report itself: a kill before it is kept or taken loses
    // nothing, the next start sends it.
    record_.response = task::ToJson(resp);
    writeRecord();
    if (stop_.Requested()) {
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
    if (!folder_.empty()) {
      if (auto st = taskrecord::Remove(folder_, task_.ID); !st) out::Warning(st.error().message());
    }
  }
  changed_.notify_all();
}

void Tracker::Settled(std::int64_t taskId) {
  std::lock_guard lock(mu_);
  if (folder_.empty()) return;
  if (auto st = taskrecord::Remove(folder_, taskId); !st) out::Warning(st.error().message());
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
    case Phase::running: {
      phase_ = Phase::taken;
      std::string error = kStoppedDuringTask;
      if (!record_.installations.empty()) error += ": " + progress(record_, {});
      return Taken{task_, failed(std::move(error))};
    }
  }
  return std::nullopt;
}

stopping::Stop& LoopStop() {
  static stopping::Stop stop;
  return stop;
}

Tracker& LoopTracker() {
  static Tracker tracker(LoopStop());
  return tracker;
}

void stopWith(const Api& api, stopping::Stop& stop, Tracker& tracker, const StopTimes& times,
              const std::function<void()>& tick, const std::string& outbox) {
  stop.Request();
  const bool installing = stop.SectionRunning();
  if (!stop.WaitForSections(times.grace, tick)) {
    // Past the grace: the installation's program is killed (and any it starts next) until the
    // installation has put its files back.
    out::Line("The installation in progress did not finish in time: ending it and putting its files back");
    stop.Abort();
    const auto until = std::chrono::steady_clock::now() + times.restore;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      process::EndAll();
      ended = stop.WaitForSections(std::chrono::milliseconds(100), tick);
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
  if (reportWithin(api, taken->task.ID, taken->response, times.report, outbox)) tracker.Settled(taken->task.ID);
}

void Stop(std::chrono::milliseconds grace, const std::function<void()>& tick) {
  StopTimes times;
  times.grace = grace;
  stopWith(ServerApi(), LoopStop(), LoopTracker(), times, tick, paths::Outbox());
}

std::string interruptedError(const taskrecord::Record* record, const std::vector<const journal::Recovered*>& journals) {
  static const taskrecord::Record none;
  std::string done = progress(record ? *record : none, journals);
  std::string error = "the agent stopped during the task";
  if (!done.empty()) return error + ": " + done;
  // Every file installation journals before it changes a file: without one none had begun.
  if (record && record->taskType == "CERT_INSTALL")
    error += ": no installation had ended, no installed file was changed";
  return error;
}

namespace {

// Say what start-up did with the journal `r` in one line (and one event).
void sayRecovered(const journal::Recovered& r) {
  const auto& e = r.entry;
  if (r.refused) {
    const std::string line = "Not acting on the journal " + r.path + ": " + *r.refused + "; it is left as it is";
    out::Line(line);
    eventlog::Write(events::kRollback, eventlog::Type::error, line);
    return;
  }
  // A Windows type journals registry values and certificates beside (or instead of) files.
  const std::string targets = journal::Targets(e);
  std::string what = "installation \"" + text::Visible(e.installationId) + "\" (" + text::Visible(e.installationType) +
                     ") of task " + std::to_string(e.task.id);
  std::string line;
  if (!r.status && e.destinations.empty() && e.values.empty() && e.stores.empty()) {
    line = "Error reading the journal " + r.path + ": " + r.status.error().message();
  } else if (e.ended) {
    line = "Removed the temporary and backup files of " + targets + ": the agent stopped just after " + what;
  } else if (r.status) {
    line = "Restored " + targets + ": the agent stopped during " + what;
  } else {
    line = "Error restoring " + targets + " (the agent stopped during " + what + "): " + r.status.error().message();
  }
  out::Line(line);
  eventlog::Write(events::kRollback, r.status ? eventlog::Type::information : eventlog::Type::error, line);
}

}  // namespace

void recover(const std::string& journalFolder, const std::string& taskFolder, const std::string& outbox,
             const journal::Allowed& allowed) {
  // The journals first: what they name is put back before anything else happens.
  const auto found = journal::RollBackAll(journalFolder, allowed);
  std::map<std::int64_t, std::vector<const journal::Recovered*>> journals;  // by task, only those obeyed
  for (const auto& r : found) {
    sayRecovered(r);
    const bool unread = !r.status && r.entry.destinations.empty() && r.entry.values.empty() && r.entry.stores.empty();
    if (!r.refused && !unread && r.entry.task.id != 0) {
      journals[r.entry.task.id].push_back(&r);
    }
  }
  std::map<std::int64_t, taskrecord::Record> records;
  for (auto& f : taskrecord::ReadAll(taskFolder)) {
    if (!f.record) {
      out::Warning("task record " + f.path + " cannot be read: " + f.record.error().message());
      continue;
    }
    records[f.record->taskId] = std::move(*f.record);
  }
  std::vector<std::int64_t> ids;
  for (const auto& [id, _] : records) ids.push_back(id);
  for (const auto& [id, _] : journals) {
    if (!records.contains(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (std::int64_t id : ids) {
    const auto rec = records.find(id);
    const taskrecord::Record* record = rec == records.end() ? nullptr : &rec->second;
    const auto js = journals.find(id);
    const std::vector<const journal::Recovered*> mine =
        js == journals.end() ? std::vector<const journal::Recovered*>{} : js->second;
    std::string body;
    std::string line = "Task " + std::to_string(id) + (record ? " (" + text::Visible(record->taskType) + ")" : "");
    if (record && !record->response.empty()) {
      // The task had ended; the agent stopped before the server took its report.
      body = record->response;
      line += " had ended, but its report had not reached the server: it is sent before the first poll";
    } else {
      task::TaskResponse resp = failed(interruptedError(record, mine));
      body = task::ToJson(resp);
      line += " is reported failed: " + resp.Report.Error;
    }
    // Kept before the journals and the record go: a kill from here on loses neither.
    outbox::Outbox box(outbox, [] { return outbox::WallClock::now(); });
    if (auto kept = box.Keep(id, body, 0, box.Now()); !kept) {
      out::Line("Error keeping the report of task " + std::to_string(id) + ": " + kept.error().message() +
                "; the next start reports it again");
      continue;
    }
    out::Line(line);
    for (const auto* j : mine) {
      if (!j->status) continue;  // it stays: the next start tries to put its files back again
      if (auto st = journal::Forget(*j); !st) out::Warning(st.error().message());
    }
    if (record) {
      if (auto st = taskrecord::Remove(taskFolder, id); !st) out::Warning(st.error().message());
    }
  }
}

}  // namespace manager
