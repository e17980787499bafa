// Inside the manager (and its tests): the loop, the heartbeat and the installation task with
// their tables, server calls and clock given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/certificates/certificates.hpp"
#include "app/config/config.hpp"
#include "app/httpclient/httpclient.hpp"
#include "app/installers/context/context.hpp"
#include "app/installers/types/types.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager.hpp"
#include "app/outbox/outbox.hpp"
#include "app/stopping/stopping.hpp"
#include "app/store/store.hpp"
#include "app/task/task.hpp"
#include "app/taskrecord/taskrecord.hpp"
#include "util/error.hpp"
#include "util/timer.hpp"

namespace manager {

// The server calls the loop makes.
struct Api {
  std::function<httpclient::Answer<std::optional<task::Task>>()> getTask;
  outbox::Sender reportTask;  // a task's id and its report as JSON
  std::function<httpclient::Answer<void>()> heartbeat;
};

// The pauses after failed polls: 10 s after the first, doubling after each further one up to
// 5 minutes, and from the second on varied by up to 20 % either way with `random` (uniform in
// [0, 1)), so that agents that lost the server together do not come back together. A pause a
// server asked for (Retry-After) gets up to 20 % more from the same source.
class Backoff {
 public:
  explicit Backoff(std::function<double()> random) : random_(std::move(random)) {}
  // Return the pause after one more failed poll in a row.
  std::chrono::milliseconds Failed();
  // Start again at 10 s: a poll succeeded.
  void Reset() { failures_ = 0; }
  // Return `pause`, a wait the server asked for, with up to a fifth more at random.
  std::chrono::milliseconds Spread(std::chrono::milliseconds pause);

 private:
  std::function<double()> random_;
  int failures_ = 0;
};

inline constexpr std::chrono::seconds kMaxPauseAfterError{300};

// Return the wait that the failure `f` of a request asks for with Retry-After (an answer 429 or
// 503), at most outbox::kMaxRetryAfter; zero when it asks for none.
std::chrono::seconds retryAfter(const httpclient::Failure& f);

// Return the calls that go to the real server.
Api ServerApi();

// Return the files that the installations of `cfg` write (config::Destinations by `rules`), each
// also as its links resolve when that differs: the destinations start-up trusts a journal with
// and sweeps an installation's leftovers from beside.
std::vector<std::string> configuredDestinations(const config::CertificatesConfig& cfg, const config::TypeRules& rules);

// What is wrong with the content of stored files, by stored path: "<path>: <what is wrong>".
using ContentProblems = std::map<std::string, std::string>;

// Return what is wrong with the certificate files `files` stored at `location`, checked once for
// every installation of a task: the certificate, the chain and the full chain must each be one
// or more PEM certificates (certificates::CertificatesProblem, FullChainProblem), and a PFX the
// server sent must open with the empty password (x509::PFXProblem). Empty files are left to
// ValidateFiles and the installers; files the store left absent (`location`.Absent) to their
// reason.
ContentProblems checkContent(const certificates::CertificateFiles& files, const store::StoreLocation& location);

// Return the stored files at `location` that installation `inst` (of the type `rule` describes)
// installs: a file type's destinations name their store files (the key check reads the
// certificate); a type that writes no file imports the PFX. Nothing when a destination is not
// one the file core knows: then it may install any of them.
std::optional<std::vector<std::string>> installedFiles(const config::TypeRule& rule, const config::Installation& inst,
                                                       const store::StoreLocation& location);

// Return the first of `problems` about a stored file that installation `inst` (of the type
// `rule` describes) installs (installedFiles), or nullptr. The PFX's problems include the
// certificate's and the chain's when the agent builds it from them.
const std::string* contentProblem(const config::TypeRule& rule, const config::Installation& inst,
                                  const store::StoreLocation& location, const ContentProblems& problems);

// A downloaded certificate as its installations receive it.
struct Downloaded {
  // Its stored files; an installer that needs one the store left absent fails with its reason.
  store::StoreLocation location;
  util::Status validated;  // what the validation of its files found
  // What is wrong with their content: an installation that would install one of them fails with
  // its problem before its installer runs.
  ContentProblems content;
  timer::Clock::time_point start;  // when its task began
};

// Return the report of installing the certificate `downloaded` for every installation of
// `entry` through `table` (no download, no storing), each installer given `ctx`; durations are
// read from `ctx`.timer, the summary's from the task's start.
task::Report installAll(const context::Context& ctx, const config::CertificateConfig& entry,
                        const Downloaded& downloaded, const std::vector<types::Type>& table);

// The most a report may hold, in bytes of its JSON.
inline constexpr std::size_t kMaxReportBytes = 256 * 1024;

// The most installation results a report keeps whole once it would reach its limit.
inline constexpr std::size_t kMaxWholeResults = 1000;

// Make the JSON of `resp` shorter than `limit` bytes when it is not: keep the first installation
// results whole (at most kMaxWholeResults, fewer when their ids take more than half the limit)
// and sum the others up in one last result with an empty id and type, the durations' sum and the
// message "<n> more installation results left out of this report, <m> of them failed"; then
// shorten the kept results' messages, all to the same length at most, each keeping its head and
// tail and saying how many bytes were left out.
void boundReport(task::TaskResponse& resp, std::size_t limit = kMaxReportBytes);

// Return the one result that stands for the installation results `leftOut` of a report.
task::InstallationResult leftOutResult(const std::vector<task::InstallationResult>& leftOut);

// Return the outcome of `t` run through `table`, its kind given `ctx`.
task::TaskResponse executeTask(const context::Context& ctx, const task::Task& t, const std::vector<DispatchRow>& table);

// Poll once, run and report (or keep) any task; return how long to pause before the next poll.
std::chrono::milliseconds pollOnce(const Api& api, const std::vector<DispatchRow>& table, Backoff& backoff,
                                   outbox::Outbox& reports);

// Beat every period on the grid counted from the call's start while `keepGoing()` holds
// before a beat; missed ticks are dropped, beats never overlap; ticks before the end of a pause
// the server asked for (Retry-After) are skipped.
void heartbeatLoop(const Api& api, timer::Timer& t, const std::function<bool()>& keepGoing);

// The task the loop runs, as a stop sees it: a stop reports the task it cut off, and the loop
// then leaves the report to it. With a records folder, the task's record (app/taskrecord) names
// it from Begin until its report is kept or taken, so that a start after a kill reports it.
class Tracker {
 public:
  // A tracker of the tasks that `stop` may cut off.
  explicit Tracker(stopping::Stop& stop) : stop_(stop) {}
  // Keep the record of each task in folder `folder` (none when empty, as in most tests).
  void KeepRecordsIn(std::string folder);
  // The loop starts task `t`.
  void Begin(const task::Task& t);
  // Installation `id` of type `type` of the running task ended, and `succeeded` or not.
  void Installed(const std::string& id, const std::string& type, bool succeeded);
  // The task kind returned `resp`: return true when the loop reports it, false when a stop has
  // the report (a stop was asked for: the response is handed over).
  bool Finish(const task::TaskResponse& resp);
  // The loop's report has been taken, kept or refused: the task's record goes.
  void Reported();

  struct Taken {
    task::Task task;
    task::TaskResponse response;
  };
  // For a stop: return the task to report, if any: the one the loop handed over (waiting at most
  // `handOver` for a running task to be handed over), else a running task's stop response, which
  // names the installations that had ended. A report the loop is sending is waited for at most
  // `reportWait`. The loop reports nothing after.
  std::optional<Taken> TakeForStop(std::chrono::milliseconds handOver, std::chrono::milliseconds reportWait);
  // The report of the task a stop took has been taken, kept or refused: its record goes.
  void Settled(std::int64_t taskId);

 private:
  enum class Phase { idle, running, handedOver, reporting, taken };
  // Write the record (mu_ held); a failure is one warning line, and the task goes on.
  void writeRecord();
  stopping::Stop& stop_;
  std::mutex mu_;
  std::condition_variable changed_;
  Phase phase_ = Phase::idle;
  task::Task task_;
  task::TaskResponse response_;
  std::string folder_;
  taskrecord::Record record_;
  bool recordWarned_ = false;
};

// Return the agent loop's stop: a stop from outside the loop asks it, the loop and its
// installations read it.
stopping::Stop& LoopStop();

// Return the agent loop's tracker.
Tracker& LoopTracker();

// The waits of a stop.
struct StopTimes {
  std::chrono::milliseconds grace{kStopGrace};  // a file installation's time to finish
  // After the grace: the time its program's end and the putting back may take.
  std::chrono::milliseconds restore{std::chrono::seconds(20)};
  // The time the loop gets to hand over a task whose installation ended.
  std::chrono::milliseconds handOver{std::chrono::seconds(5)};
  // The time the server gets to take the report before the process ends.
  std::chrono::milliseconds report{std::chrono::seconds(5)};
};

// Stop as Stop does, with `api`, `stop`, `tracker` and `times`; a report the server does not
// take goes into folder `outbox`.
void stopWith(const Api& api, stopping::Stop& stop, Tracker& tracker, const StopTimes& times,
              const std::function<void()>& tick, const std::string& outbox);

// Return the error of the report of a task that an agent stopped during: what record `record`
// (null when there is none) says had ended, and what start-up did with its journals `journals`.
std::string interruptedError(const taskrecord::Record* record, const std::vector<const journal::Recovered*>& journals);

// Before the first poll: roll back every journal in `journalFolder` that `allowed` lets start-up
// obey, and report every task that an agent stopped during (its record in `taskFolder`, its
// journals): each report is kept in folder `outbox` (the loop sends it before its first poll)
// before the task's journals and record go. A journal start-up may not obey stays, named in one
// error line and event.
void recover(const std::string& journalFolder, const std::string& taskFolder, const std::string& outbox,
             const journal::Allowed& allowed);

// Keep the report `resp` of task `taskId` in the outbox folder `outbox`, due at once.
util::Status keepReport(const std::string& outbox, std::int64_t taskId, const task::TaskResponse& resp);

// Run the loop with `api`, `table` and `t` while `keepGoing()` holds before a poll: the kept
// reports that are due first, then the poll.
void loop(const Api& api, const std::vector<DispatchRow>& table, timer::Timer& t,
          const std::function<bool()>& keepGoing, Backoff& backoff, outbox::Outbox& reports);

}  // namespace manager
