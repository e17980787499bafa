/*
 * Keeps the reports of tasks that could not reach the server as files in one folder and sends them
 * again, oldest first. Deliver sends a new report at once, unless older reports are kept or the
 * server asked for a pause; a failure judged retryable is kept together with the time of its next
 * attempt. Flush walks the files in name order, sends those that are due and rewrites the header
 * of one that fails again. From then on it sends nothing later, so no report overtakes an older
 * one. keep names files by millisecond time so that name order is keeping order, and bound removes
 * the oldest files beyond the count and byte limits. taken_ holds files already sent or dropped
 * whose removal failed, and pausedUntil_ holds the server's requested pause; Deliver, Flush and
 * after all share both.
 */
#include "app/outbox/outbox.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "app/events/events.hpp"
#include "app/outbox/outbox_internal.hpp"
#include "app/paths/paths.hpp"
#include "app/settings/settings.hpp"
#include "util/acl.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/timer.hpp"
#include "util/utf8path.hpp"

namespace outbox {
namespace {

// First line of every kept file; decode rejects any file that does not begin with it.
constexpr std::string_view kMagic = "vastrel-report 1\n";

std::int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
WallClock::time_point fromUnix(std::int64_t s) { return WallClock::time_point(std::chrono::seconds(s)); }

// One kept report as its file holds it.
struct Kept {
  std::string path;
  std::int64_t taskId = 0;
  std::int64_t created = 0;  // Unix seconds
  int attempts = 0;
  std::int64_t next = 0;  // Unix seconds
  std::string body;
};

// The file's text: a header of "name value" lines, a blank line, then the report's JSON.
std::string encode(const Kept& k) {
  // Example: task 7, created 100, attempts 2, next 160 gives "vastrel-report 1\ntask 7\ncreated
  // 100\nattempts 2\nnext 160\n\n" followed by the JSON body.
  return std::string(kMagic) + "task " + std::to_string(k.taskId) + "\ncreated " + std::to_string(k.created) +
         "\nattempts " + std::to_string(k.attempts) + "\nnext " + std::to_string(k.next) + "\n\n" + k.body;
}

util::Result<Kept> decode(const std::string& path, const std::string& text) {
  auto bad = [&] { return util::Fail("read " + path + ": not a kept report"); };
  if (!text.starts_with(kMagic)) return bad();
  // The first blank line ends the header; everything after it is the body, blank lines included.
  auto end = text.find("\n\n");
  if (end == std::string::npos) return bad();
  Kept k;
  k.path = path;
  k.body = text.substr(end + 2);
  std::size_t pos = kMagic.size();
  int seen = 0;
  while (pos < end) {
    // nl is never npos here: the search starts before end, and end points at a '\n'.
    auto nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return bad();
    std::string_view name = line.substr(0, sp), value = line.substr(sp + 1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) return bad();
    if (name == "task") {
      k.taskId = v;
    } else if (name == "created") {
      k.created = v;
    } else if (name == "attempts") {
      // Clamped so that a large value in the file cannot overflow int or stretch the pause
      // arithmetic.
      k.attempts = static_cast<int>(std::clamp<std::int64_t>(v, 0, 1000));
    } else if (name == "next") {
      k.next = v;
    } else {
      // A header line with an unknown name but a numeric value is skipped without being counted.
      continue;
    }
    ++seen;
  }
  // Exactly four recognised header lines are required; otherwise the file is not a kept report.
  if (seen != 4) return bad();
  return k;
}

// A kept report's file as its folder lists it.
struct Entry {
  std::string path;
  std::int64_t taskId = 0;  // from its name
  std::uint64_t size = 0;
};

// Return the task id that the kept report's file name `name` ("<time>-<task id>.report") holds,
// or none.
std::optional<std::int64_t> taskOfName(std::string_view name) {
  // Example: "0000000000001234-42.report" has its dash at position 16, so the id is "42". A name
  // with no dash, or with text that is not a whole number, yields none.
  auto dash = name.find('-');
  if (dash == std::string_view::npos || !name.ends_with(".report")) return std::nullopt;
  std::string_view id = name.substr(dash + 1, name.size() - dash - 1 - std::string_view(".report").size());
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || p != id.data() + id.size()) return std::nullopt;
  return v;
}

// Return the kept reports' files in `dir`, oldest first (their names begin with the time they
// were kept, in fixed width).
util::Result<std::vector<Entry>> entries(const std::string& dir) {
  namespace stdfs = std::filesystem;
  std::vector<Entry> found;
  std::error_code ec;
  stdfs::path top = utf8path::ToPath(dir);
  // A folder that does not exist yet holds no kept reports, so this is an empty list and not an
  // error.
  if (!stdfs::exists(stdfs::symlink_status(top, ec))) return found;
  stdfs::directory_iterator it(top, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = utf8path::ToText(it->path().filename());
    std::error_code fileEc;
    if (!name.ends_with(".report") || !it->is_regular_file(fileEc)) continue;
    auto size = it->file_size(fileEc);
    // A name without a task id counts as task 0, and a size that cannot be read counts as 0 bytes.
    found.push_back({name, taskOfName(name).value_or(0), fileEc ? 0 : static_cast<std::uint64_t>(size)});
  }
  if (ec) return util::Fail("read directory " + dir + ": " + ec.message());
  // Sorting the bare names works as time order because each begins with a zero-padded 16-digit
  // stamp; the folder is joined on only afterwards.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (auto& e : found) e.path = fs::Join(dir, e.path);
  return found;
}

// Return the kept reports' file paths in `dir`, oldest first.
util::Result<std::vector<std::string>> list(const std::string& dir) {
  std::vector<Entry> found;
  TRY_ASSIGN(found, entries(dir));
  std::vector<std::string> names;
  for (auto& e : found) names.push_back(std::move(e.path));
  return names;
}

// Return `n` bytes as text, in MiB when whole ones.
std::string bytesText(std::uint64_t n) {
  // Example: 1048576 gives "1 MiB"; 1500000 gives "1500000 bytes".
  if (n > 0 && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// The process's own random source for the spread of pauses, uniform in [0, 1).
double ownRandom() {
  // The engine is shared by every caller, so the mutex serialises draws from different threads.
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string taskName(std::int64_t id) { return "task " + std::to_string(id); }

}  // namespace

// Status 200 means the server took the report. 408 and 429 are retried, any other 4xx is refused
// for good, and everything else (5xx, or no status) is tried again.
Verdict Judge(const httpclient::Failure& f) {
  if (f.status == 200) return Verdict::taken;  // taken; only its answer could not be read
  if (f.status >= 400 && f.status < 500 && f.status != 408 && f.status != 429) return Verdict::refused;
  return Verdict::again;
}

// Starts at 10 s and doubles for each attempt after the first, with a cap of 300 s. Attempts 1 to
// 5 give 10, 20, 40, 80 and 160 s, and attempt 6 gives 300 s; zero or fewer attempts give 10 s.
std::chrono::seconds Pause(int attempts) {
  std::chrono::seconds p{10};
  for (int k = 1; k < attempts && p < std::chrono::seconds(300); ++k) p *= 2;
  return std::min(p, std::chrono::seconds(300));
}

// Only the count limit comes from the settings; the byte limit keeps the default from Limits.
Limits ConfiguredLimits() {
  Limits limits;
  if (auto n = settings::ReportsMax()) limits.count = static_cast<std::size_t>(*n);
  return limits;
}

// Adds up to 20% of the pause so that agents do not retry in step. Example: 60000 ms with random
// 0.5 gives 66000 ms.
std::chrono::milliseconds Spread(std::chrono::milliseconds pause, double random) {
  const double part = 0.2 * std::clamp(random, 0.0, 1.0) * static_cast<double>(pause.count());
  return pause + std::chrono::milliseconds(std::llround(part));
}

Outbox::Outbox(std::string dir, std::function<WallClock::time_point()> now, std::function<double()> random,
               Limits limits)
    : dir_(std::move(dir)), now_(std::move(now)), random_(std::move(random)), limits_(limits) {
  // Without a random source supplied, the process-wide generator is used.
  if (!random_) random_ = ownRandom;
}

util::Status Outbox::Keep(std::int64_t taskId, const std::string& body, int attempts, WallClock::time_point next) {
  TRY(keep(taskId, body, attempts, next));
  return {};
}

// Returns the written path, so that Deliver can check afterwards whether this report was sent.
util::Result<std::string> Outbox::keep(std::int64_t taskId, const std::string& body, int attempts,
                                       WallClock::time_point next) {
  // Nothing of the agent's is written through a link into a folder another account owns.
  TRY(fs::RefuseLinks(fs::Join(dir_, ".."), dir_));
  TRY(acl::MakeProtectedDirs(dir_));
  const auto now = now_();
  std::vector<Entry> kept;
  TRY_ASSIGN(kept, entries(dir_));
  // A report of a task kept already is replaced in its place: the order stays that of the tasks.
  std::string path;
  for (const auto& e : kept) {
    // A file already in taken_ counts as gone, so a new report of that task gets a new file.
    if (e.taskId == taskId && !taken_.contains(e.path)) path = e.path;
  }
  if (path.empty()) {
    // The name orders the reports by the time they were kept; a name taken already moves on a
    // step, and none goes before the last kept one (a clock set back).
    std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // from_chars reads the leading digits of the newest name up to its dash. Example: the last
    // file is "0000000000005000-3.report" and now is 4000 ms after the clock was set back, so ms
    // becomes 5001.
    if (!kept.empty()) {
      const std::string last = utf8path::ToText(utf8path::ToPath(kept.back().path).filename());
      std::int64_t lastMs = 0;
      auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), lastMs);
      if (ec == std::errc() && lastMs >= ms) ms = lastMs + 1;
    }
    for (std::int64_t k = 0;; ++k) {
      std::string stamp = std::to_string(ms + k);
      // Padding to 16 digits keeps string order the same as numeric order for the sort in entries.
      if (stamp.size() < 16) stamp.insert(0, 16 - stamp.size(), '0');
      path = fs::Join(dir_, stamp + "-" + std::to_string(taskId) + ".report");
      if (!fs::Exists(path)) break;
    }
  }
  // created is reset to now even when an existing file is replaced, so the age limit in Flush
  // counts from the latest keep.
  Kept k{path, taskId, unixSeconds(now), attempts, unixSeconds(next), body};
  TRY(fs::WriteFileAtomic(path, encode(k)));
  // The path just written is passed along, so that bound never removes the report it has only now
  // kept.
  bound(path);
  return path;
}

// Removes the oldest files first until both the count and the byte total fit the limits. A file
// whose removal fails stays in both totals, and the loop moves on to the next one.
void Outbox::bound(const std::string& keep) {
  auto kept = entries(dir_);
  if (!kept) {
    out::Warning(kept.error().message());
    return;
  }
  // Files remembered as taken no longer count against the limits.
  std::erase_if(*kept, [&](const Entry& e) { return taken_.contains(e.path); });
  std::size_t count = kept->size();
  std::uint64_t bytes = 0;
  for (const auto& e : *kept) bytes += e.size;
  std::vector<std::int64_t> dropped;
  for (const auto& e : *kept) {
    if (count <= limits_.count && bytes <= limits_.bytes) break;
    if (e.path == keep) continue;
    if (auto st = fs::RemoveFile(e.path); !st) {
      out::Warning(st.error().message());
      continue;
    }
    --count;
    bytes -= e.size;
    dropped.push_back(e.taskId);
  }
  if (dropped.empty()) return;
  std::string tasks;
  // At most ten ids are named: 13 dropped reports give the first ten and then "and 3 more".
  for (std::size_t k = 0; k < dropped.size() && k < 10; ++k) tasks += (k ? ", " : "") + std::to_string(dropped[k]);
  if (dropped.size() > 10) tasks += " and " + std::to_string(dropped.size() - 10) + " more";
  const std::string line = "kept report" + std::string(dropped.size() > 1 ? "s" : "") + " of task" +
                           (dropped.size() > 1 ? "s " : " ") + tasks +
                           " dropped unsent: the server has not taken reports, and at most " +
                           std::to_string(limits_.count) + " reports and " + bytesText(limits_.bytes) + " are kept";
  out::Warning(line);
  eventlog::Write(events::kReportsDropped, eventlog::Type::error, line);
}

// An unreadable folder counts as empty, so Deliver then tries to send directly.
std::size_t Count(const Outbox& box) {
  auto names = list(box.dir_);
  if (!names) return 0;
  return static_cast<std::size_t>(
      std::count_if(names->begin(), names->end(), [&](const std::string& n) { return !box.taken_.contains(n); }));
}

bool Outbox::Empty() const { return Count(*this) == 0; }

// Uses the ordinary backoff, unless a 429 or 503 came with Retry-After. Then the pause asked for
// is capped at kMaxRetryAfter, raised to at least the backoff and spread. Example: attempt 1 with
// Retry-After 5 s gives 10 s, and with random 0.5 that becomes 11 s. pausedUntil_ only ever moves
// forward.
WallClock::time_point Outbox::after(const httpclient::Failure& f, int attempts) {
  const auto now = now_();
  auto next = now + Pause(attempts);
  if (f.retryAfter && (f.status == 429 || f.status == 503)) {
    const std::chrono::milliseconds asked =
        std::max<std::chrono::milliseconds>(std::min(*f.retryAfter, kMaxRetryAfter), Pause(attempts));
    const auto until = now + Spread(asked, random_());
    if (until > pausedUntil_) {
      pausedUntil_ = until;
      out::Line("The server asked for a pause (" + std::to_string(f.status) + "): no report is sent before " +
                timer::Utc(until));
    }
    next = std::max(next, until);
  }
  return next;
}

void Outbox::Deliver(std::int64_t taskId, const task::TaskResponse& resp, const Sender& send) {
  const std::string body = task::ToJson(resp);
  const std::string head = "Error reporting task " + std::to_string(taskId) + ": ";
  // When reports are already kept, the new one is kept behind them and sent only in turn by Flush.
  if (!Empty()) {
    // Oldest first: the new report goes behind those kept before it, and they go in order.
    auto path = keep(taskId, body, 0, now_());
    if (!path) {
      out::Line(head + "the report could not be kept, it is lost: " + path.error().message());
      return;
    }
    Flush(send);
    // If the file still exists and is not in taken_, this flush did not send it.
    if (fs::Exists(*path) && !taken_.contains(*path)) {
      out::Line("Report of task " + std::to_string(taskId) + " kept: it is sent after the reports kept before it");
    }
    return;
  }
  // During the server's pause the report is not sent; it is kept with its next attempt set to the
  // pause's end.
  if (now_() < pausedUntil_) {
    if (auto st = Keep(taskId, body, 0, pausedUntil_); !st) {
      out::Line(head + "the report could not be kept, it is lost: " + st.error().message());
    }
    return;
  }
  auto sent = send(taskId, body);
  if (sent) return;
  switch (Judge(sent.error())) {
    case Verdict::taken:
      return;
    case Verdict::refused:
      out::Line(head + sent.error().error.message() + "; the server refused the report, it is not sent again");
      return;
    case Verdict::again:
      break;
  }
  // One send has already failed, so the report is kept with attempts 1 and the matching backoff.
  const auto next = after(sent.error(), 1);
  if (auto st = Keep(taskId, body, 1, next); !st) {
    out::Line(head + sent.error().error.message() +
              "; the report could not be kept, it is lost: " + st.error().message());
    return;
  }
  out::Line(head + sent.error().error.message() + "; the report is kept and sent again from " + timer::Utc(next));
}

void Outbox::Flush(const Sender& send) {
  auto names = list(dir_);
  if (!names) {
    out::Warning(names.error().message());
    return;
  }
  const auto now = now_();
  // The loop still reads every file while paused, so that old and unreadable files are still
  // removed.
  bool stopped = now < pausedUntil_;
  for (const auto& path : *names) {
    if (taken_.contains(path)) continue;
    auto text = fs::ReadFile(path);
    auto kept = text ? decode(path, *text) : util::Result<Kept>(util::Fail(text.error()));
    if (!kept) {
      // Written atomically, a kept report is whole or absent: this file is none of the agent's.
      out::Warning("kept report dropped: " + kept.error().message());
      if (auto st = fs::RemoveFile(path); !st) out::Warning(st.error().message());
      continue;
    }
    const std::string name = taskName(kept->taskId);
    if (now - fromUnix(kept->created) > kMaxAge) {
      out::Line("Report of " + name + " dropped: the server has not taken it in 7 days (kept since " +
                timer::Utc(fromUnix(kept->created)) + ")");
      if (auto st = fs::RemoveFile(path); !st) {
        out::Warning(st.error().message());
        // Marked as taken so that a file which could not be removed is not read again in this
        // process.
        taken_.insert(path);
      }
      continue;
    }
    if (stopped || fromUnix(kept->next) > now) {
      stopped = true;  // oldest first: a later report does not overtake one that waits
      continue;
    }
    auto sent = send(kept->taskId, kept->body);
    Verdict v = sent ? Verdict::taken : Judge(sent.error());
    // The failed report's header is rewritten with its new attempt count and time, and every later
    // report now waits behind it.
    if (v == Verdict::again) {
      kept->attempts += 1;
      kept->next = unixSeconds(after(sent.error(), kept->attempts));
      if (auto st = fs::WriteFileAtomic(path, encode(*kept)); !st) out::Warning(st.error().message());
      out::Line("Error reporting " + name + " again: " + sent.error().error.message() + "; next attempt from " +
                timer::Utc(fromUnix(kept->next)));
      stopped = true;
      continue;
    }
    if (v == Verdict::taken) {
      out::Line("Report of " + name + " sent (kept since " + timer::Utc(fromUnix(kept->created)) + ")");
    } else {
      out::Line("Error reporting " + name + ": " + sent.error().error.message() +
                "; the server refused the report, it is not sent again");
    }
    if (auto st = fs::RemoveFile(path); !st) {
      // Never sent twice: remembered for this process's life when the file stays.
      out::Warning(st.error().message());
      taken_.insert(path);
    }
  }
}

util::Status Keep(std::int64_t taskId, const task::TaskResponse& resp) {
  Outbox box(paths::Outbox(), [] { return WallClock::now(); });
  // Kept with next set to now, so the next Flush sends it as soon as the reports ahead of it are
  // gone.
  return box.Keep(taskId, task::ToJson(resp), 0, WallClock::now());
}

}  // namespace outbox
