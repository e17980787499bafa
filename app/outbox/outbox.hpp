// Reports the server has not taken yet: kept below data/ (one file each, written atomically,
// readable by the service only) and sent again, oldest first, before the loop's next poll, with
// growing pauses that hold across restarts, until the server takes them, refuses them (an answer
// 4xx other than 408 and 429) or they are 7 days old. One report per task is kept (a newer one
// takes the older one's place in the order), and at most kMaxKept reports and kMaxKeptBytes
// bytes: past either, the oldest go. A new report never overtakes a kept one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "app/httpclient/httpclient.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"

namespace outbox {

using WallClock = std::chrono::system_clock;

// Keep the report `resp` of task `taskId` below paths::Outbox(), due at once: the loop sends it
// before its next poll, after the reports kept before it. It replaces a report of the same task
// kept before.
util::Status Keep(std::int64_t taskId, const task::TaskResponse& resp);

// Sends the report of task `taskId` written as JSON `body`; gives the server's answer.
using Sender = std::function<httpclient::Answer<void>(std::int64_t taskId, const std::string& body)>;

// What the server's answer to a report means for it.
enum class Verdict {
  taken,    // 200: never sent again
  refused,  // 4xx other than 408 and 429: dropped with one line
  again,    // no answer, a time-out, 5xx, 408, 429 (and any other answer): kept and sent again
};

// Return the verdict for the failure `f` of a report (its status 0 when no answer came).
Verdict Judge(const httpclient::Failure& f);

// The pause before attempt `attempts` + 1 of a report that has failed `attempts` (>= 1) times:
// 10 s, doubling up to 5 minutes.
std::chrono::seconds Pause(int attempts);

// The longest wait a Retry-After imposes (before its spread).
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};
// A report not taken within this long is dropped.
inline constexpr std::chrono::hours kMaxAge{24 * 7};

// Return `pause` with a random part on top, up to a fifth of it, from `random` (uniform in
// [0, 1)): agents that a server told to wait alike come back spread out, not in one second.
std::chrono::milliseconds Spread(std::chrono::milliseconds pause, double random);

// The most reports kept at once, and the most bytes their files hold together. A report is at
// most 256 KiB, so the bytes bind first when reports are large.
struct Limits {
  std::size_t count = 1000;
  std::uint64_t bytes = 64ull << 20;
};

// Return the limits with VASTREL_REPORTS_MAX's count when it sets a lower one.
Limits ConfiguredLimits();

// The kept reports in one folder, read on one wall clock.
class Outbox {
 public:
  // `random` (uniform in [0, 1)) spreads the pauses a Retry-After asks for; none: a random
  // source of the outbox's own.
  Outbox(std::string dir, std::function<WallClock::time_point()> now, std::function<double()> random = {},
         Limits limits = ConfiguredLimits());

  // Send the report `resp` of task `taskId` through `send` (or keep it unsent while the server
  // has asked for a pause); keep it when the server did not take it. While older reports are
  // kept it is kept behind them and the kept ones are sent in order (Flush). One line for each
  // outcome other than taken.
  void Deliver(std::int64_t taskId, const task::TaskResponse& resp, const Sender& send);

  // Send the kept reports that are due through `send`, oldest first, until one is not taken or
  // not due; drop those older than kMaxAge first, each with one line.
  void Flush(const Sender& send);

  // Keep `body`, the report of task `taskId`, after `attempts` sendings, next due at `next`: in
  // the place of a kept report of the same task, else last. When the kept reports then pass the
  // limits, the oldest others go, with one warning line and one event.
  util::Status Keep(std::int64_t taskId, const std::string& body, int attempts, WallClock::time_point next);

  // Return true when no report is kept.
  bool Empty() const;

  // Return the time on this outbox's wall clock.
  WallClock::time_point Now() const { return now_(); }

 private:
  // Note that the server has answered `f` to a report; return the time the report is next due
  // after its attempt number `attempts`.
  WallClock::time_point after(const httpclient::Failure& f, int attempts);
  // Keep as Keep does; return the report's file.
  util::Result<std::string> keep(std::int64_t taskId, const std::string& body, int attempts,
                                 WallClock::time_point next);
  // Drop the oldest kept reports other than `keep` while they pass the limits.
  void bound(const std::string& keep);

  std::string dir_;
  std::function<WallClock::time_point()> now_;
  std::function<double()> random_;
  Limits limits_;
  WallClock::time_point pausedUntil_{};  // a Retry-After in force for reports
  std::set<std::string> taken_;          // files the server took that could not be removed

  friend std::size_t Count(const Outbox& box);  // outbox_internal.hpp
};

}  // namespace outbox
