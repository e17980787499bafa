/*
 * Keeps task reports on disk when the server does not take them and sends them again later; these
 * tests drive that outbox with a made-up clock and server. A Fixture ties an Outbox to a temporary
 * folder, to its own `now` and `random` fields, and to a scripted Server. The Server's sender
 * records each task id, body and send time, then returns the next scripted failure, or success
 * once the script is empty. The tests call Deliver (try now, keep on failure), Keep (store without
 * sending) and Flush (send what is due), moving `now` between calls. They then check what the
 * server got, what was printed and which files remain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/outbox/outbox.hpp"
#include "app/outbox/outbox_internal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/timer.hpp"

namespace {

using namespace std::chrono_literals;
using outbox::WallClock;

// Status 0 stands for a connection that got no answer and carries a connection-refused message;
// any other status gets an "API error" message. Judge treats a Failure carrying 200 as taken.
httpclient::Failure answered(long status, std::optional<std::chrono::seconds> retry = {}) {
  httpclient::Failure f{util::Error(status ? "API error: " + std::to_string(status) : "Post: connection refused")};
  f.status = status;
  f.retryAfter = retry;
  return f;
}

// The tests expect this response to go out as the body {"status":"failed","report":{"error":...}}.
task::TaskResponse response(std::string error) {
  task::TaskResponse r;
  r.Status = "failed";
  r.Report.Error = std::move(error);
  return r;
}

// A server that answers reports from a script (then 200) and records what it was sent.
struct Server {
  // Consumed front first, one entry per send.
  std::vector<httpclient::Failure> script;
  std::vector<std::pair<std::int64_t, std::string>> got;
  std::vector<WallClock::time_point> when;
  // Set by Fixture's constructor, so each recorded send carries the test's clock rather than the
  // real time.
  const WallClock::time_point* now = nullptr;
  outbox::Sender sender() {
    // Captures `this`, so the Server must outlive every sender made from it.
    return [this](std::int64_t id, const std::string& body) -> httpclient::Answer<void> {
      got.emplace_back(id, body);
      when.push_back(*now);
      if (script.empty()) return {};
      auto f = script.front();
      script.erase(script.begin());
      return std::unexpected(f);
    };
  }
};

struct Fixture {
  unit_test::TempDir dir;
  // The clock starts at 1,800,000,000 s after WallClock's epoch and moves only when a test changes
  // it.
  WallClock::time_point now = WallClock::time_point(std::chrono::seconds(1'800'000'000));
  Server server;
  double random = 0.0;  // the spread of a Retry-After's pause: none
  outbox::Limits limits;
  Fixture() { server.now = &now; }
  // Each call opens a new Outbox on the same folder, which is how a restart is stood for. The
  // lambdas read `now` and `random` on every call, so later changes reach boxes already made.
  outbox::Outbox box() {
    return outbox::Outbox(
        dir.path("reports"), [this] { return now; }, [this] { return random; }, limits);
  }
  // Return the task ids of the kept reports' files, oldest first.
  std::vector<std::int64_t> keptTasks() {
    std::vector<std::string> names;
    // Sorting the names gives age order, and the task id is the text after the first '-'.
    for (const auto& e : std::filesystem::directory_iterator(dir.root() / "reports")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::int64_t> ids;
    for (const auto& n : names) ids.push_back(std::stoll(n.substr(n.find('-') + 1)));
    return ids;
  }
  // Return what the outbox prints while `f` runs.
  template <typename F>
  std::string printed(F f) {
    // Uses gtest's internal capture, so the output is whatever the outbox writes to stdout during
    // `f`.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

// Status 0, 5xx, 408, 429 and 302 are tried again, the other 4xx are refused, and 200 counts as
// taken. The pause for attempt k doubles from 10 s and is capped at 300 s, so k = 6 would give 320
// but gets 300.
TEST(Outbox, JudgesAnswersAndPausesGrow) {
  struct Case {
    long status;
    outbox::Verdict verdict;
  } cases[] = {{0, outbox::Verdict::again},     {500, outbox::Verdict::again},   {503, outbox::Verdict::again},
               {408, outbox::Verdict::again},   {429, outbox::Verdict::again},   {302, outbox::Verdict::again},
               {400, outbox::Verdict::refused}, {404, outbox::Verdict::refused}, {401, outbox::Verdict::refused},
               {200, outbox::Verdict::taken}};
  for (const auto& c : cases) EXPECT_EQ(outbox::Judge(answered(c.status)), c.verdict) << c.status;
  std::vector<long long> pauses;
  for (int k = 1; k <= 8; ++k) pauses.push_back(outbox::Pause(k).count());
  EXPECT_EQ(pauses, (std::vector<long long>{10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST(Outbox, NotTakenThreeTimesThenTakenArrivesOnceWithGrowingPauses) {
  Fixture f;
  // Three failed attempts, then the fourth send succeeds because the script is empty.
  f.server.script = {answered(503), answered(0), answered(429)};
  auto box = f.box();
  std::string said = f.printed([&] { box.Deliver(7, response("boom"), f.server.sender()); });
  EXPECT_EQ(said, "Error reporting task 7: API error: 503; the report is kept and sent again from " +
                      timer::Utc(f.now + 10s) + "\n");
  // Each second for two minutes, as the loop would before its polls.
  const auto start = f.now;
  // Flushes once a second for two minutes. Sends happen at 0 (Deliver), 10, 30 = 10 + 20 and 70 =
  // 30 + 40; the send at 70 succeeds, so nothing goes after it.
  for (int s = 0; s < 120; ++s) {
    f.now = start + std::chrono::seconds(s);
    box.Flush(f.server.sender());
  }
  ASSERT_EQ(f.server.got.size(), 4u);
  std::vector<long long> at;
  for (auto t : f.server.when) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
  EXPECT_EQ(at, (std::vector<long long>{0, 10, 30, 70}));
  for (const auto& [id, body] : f.server.got) {
    EXPECT_EQ(id, 7);
    EXPECT_EQ(body, R"({"status":"failed","report":{"error":"boom"}})");
  }
  EXPECT_EQ(outbox::Count(box), 0u);
}

TEST(Outbox, RefusedReportsAreNotSentAgain) {
  Fixture f;
  f.server.script = {answered(400)};
  auto box = f.box();
  std::string said = f.printed([&] { box.Deliver(3, response("x"), f.server.sender()); });
  EXPECT_EQ(said, "Error reporting task 3: API error: 400; the server refused the report, it is not sent again\n");
  EXPECT_EQ(outbox::Count(box), 0u);
  // A kept one refused on a later attempt goes as well.
  ASSERT_TRUE(box.Keep(4, "{}", 0, f.now));
  f.server.script = {answered(404)};
  // Only one send happens: the 404 removes the file, so the second Flush finds nothing left.
  said = f.printed([&] {
    box.Flush(f.server.sender());
    box.Flush(f.server.sender());
  });
  EXPECT_EQ(said, "Error reporting task 4: API error: 404; the server refused the report, it is not sent again\n");
  EXPECT_EQ(f.server.got.size(), 2u);
  EXPECT_EQ(outbox::Count(box), 0u);
}

// The reports are kept 1 ms apart, which fixes their order.
TEST(Outbox, OldestFirstAndNoneOvertakesOneThatWaits) {
  Fixture f;
  auto box = f.box();
  for (std::int64_t id : {1, 2, 3}) {
    ASSERT_TRUE(box.Keep(id, "{\"n\":" + std::to_string(id) + "}", 0, f.now));
    f.now += 1ms;
  }
  f.server.script = {answered(502)};
  // Task 1's 502 ends this Flush, so tasks 2 and 3 are not tried.
  f.printed([&] { box.Flush(f.server.sender()); });
  ASSERT_EQ(f.server.got.size(), 1u);  // task 1 not taken: 2 and 3 wait behind it
  EXPECT_EQ(f.server.got[0].first, 1);
  // Task 1's 10 s pause is over, so all three go in order.
  f.now += 10s;
  f.printed([&] { box.Flush(f.server.sender()); });
  ASSERT_EQ(f.server.got.size(), 4u);
  EXPECT_EQ(f.server.got[1].first, 1);
  EXPECT_EQ(f.server.got[2].first, 2);
  EXPECT_EQ(f.server.got[3].first, 3);
}

TEST(Outbox, KeptReportsOutliveTheProcessWithTheirNextAttempt) {
  Fixture f;
  f.server.script = {answered(0)};
  {
    auto box = f.box();
    // The send fails with status 0, so the report is written to disk; the box is destroyed at the
    // end of this scope.
    f.printed([&] { box.Deliver(9, response("lost?"), f.server.sender()); });
  }
  // The folder and its one file are the service's alone.
  const auto files = std::vector<std::filesystem::directory_entry>(
      std::filesystem::directory_iterator(f.dir.root() / "reports"), std::filesystem::directory_iterator());
  ASSERT_EQ(files.size(), 1u);
#ifndef _WIN32
  // On POSIX the kept file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  auto restarted = f.box();  // a new process: the pause of 10 s still holds
  f.now += 9s;
  // Nine seconds in, the pause stored with the report still holds.
  restarted.Flush(f.server.sender());
  EXPECT_EQ(f.server.got.size(), 1u);
  f.now += 1s;
  std::string said = f.printed([&] { restarted.Flush(f.server.sender()); });
  ASSERT_EQ(f.server.got.size(), 2u);
  EXPECT_EQ(f.server.got[1].second, R"({"status":"failed","report":{"error":"lost?"}})");
  // "kept since" is the time of the first attempt, 10 s before now.
  EXPECT_EQ(said, "Report of task 9 sent (kept since " + timer::Utc(f.now - 10s) + ")\n");
  EXPECT_EQ(outbox::Count(restarted), 0u);
  // Kept by another part of the agent: due at once.
  ASSERT_TRUE(outbox::Outbox(f.dir.path("reports"), [&] { return f.now; }).Keep(10, "{}", 0, f.now));
  restarted.Flush(f.server.sender());
  EXPECT_EQ(f.server.got.size(), 3u);
}

TEST(Outbox, ReportsOlderThanSevenDaysAreDropped) {
  Fixture f;
  auto box = f.box();
  // The report is due an hour after `now`, but its age counts from `kept`.
  ASSERT_TRUE(box.Keep(5, "{}", 3, f.now + 1h));
  const auto kept = f.now;
  // At exactly seven days the report is still sent; one second more drops report 6 unsent.
  f.now += 7 * 24h;  // exactly seven days: still sent
  box.Flush(f.server.sender());
  EXPECT_EQ(f.server.got.size(), 1u);
  ASSERT_TRUE(box.Keep(6, "{}", 3, f.now + 1h));
  f.now += 7 * 24h + 1s;
  std::string said = f.printed([&] { box.Flush(f.server.sender()); });
  EXPECT_EQ(said, "Report of task 6 dropped: the server has not taken it in 7 days (kept since " +
                      timer::Utc(kept + 7 * 24h) + ")\n");
  EXPECT_EQ(f.server.got.size(), 1u);
  EXPECT_EQ(outbox::Count(box), 0u);
}

TEST(Outbox, RetryAfterHoldsEveryReportUpToAnHourAndSpreadsIt) {
  struct Case {
    std::chrono::seconds asked;
    long status;
    double random;
    std::chrono::seconds held;  // no report before this (0: no pause asked for)
    std::chrono::seconds due;   // the report answered is sent again then
  } cases[] = {{120s, 429, 0.0, 120s, 120s},
               {120s, 429, 1.0, 144s, 144s},
               {120s, 429, 0.5, 132s, 132s},
               {7200s, 503, 0.0, 3600s, 3600s},
               {7200s, 503, 1.0, 4320s, 4320s},
               // Shorter than the report's own pause: that pause, spread.
               {3s, 503, 0.0, 10s, 10s},
               {3s, 503, 1.0, 12s, 12s},
               {120s, 500, 1.0, 0s, 10s}};
  for (const auto& c : cases) {
    Fixture f;
    f.random = c.random;
    f.server.script = {answered(c.status, c.asked)};
    auto box = f.box();
    std::string said = f.printed([&] { box.Deliver(1, response("a"), f.server.sender()); });
    // The pause message is printed only when the server's answer sets a pause.
    const bool paused = c.held > 0s;
    EXPECT_EQ(said.starts_with("The server asked for a pause (" + std::to_string(c.status) +
                               "): no report is sent before " + timer::Utc(f.now + c.held) + "\n"),
              paused)
        << said;
    // A report finished meanwhile is kept without being sent.
    f.printed([&] { box.Deliver(2, response("b"), f.server.sender()); });
    EXPECT_EQ(f.server.got.size(), 1u) << c.status;
    // One second before `due` nothing goes; at `due` both kept reports go.
    f.now += c.due - 1s;
    f.printed([&] { box.Flush(f.server.sender()); });
    EXPECT_EQ(f.server.got.size(), 1u) << c.status;
    f.now += 1s;
    f.printed([&] { box.Flush(f.server.sender()); });
    EXPECT_EQ(f.server.got.size(), 3u) << c.status;  // both kept ones go, oldest first
    EXPECT_EQ(f.server.got[1].first, 1);
    EXPECT_EQ(f.server.got[2].first, 2);
    EXPECT_EQ(outbox::Count(box), 0u) << c.status;
  }
}

TEST(Outbox, ANewReportWaitsBehindKeptOnesAndGoesAfterThem) {
  Fixture f;
  auto box = f.box();
  f.server.script = {answered(503)};
  f.printed([&] { box.Deliver(1, response("one"), f.server.sender()); });
  // Task 1 waits 10 s for its next attempt: task 2's report is kept behind it, not sent.
  f.now += 1s;
  // One second in, task 1 is still waiting, so task 2 is only kept.
  std::string said = f.printed([&] { box.Deliver(2, response("two"), f.server.sender()); });
  EXPECT_EQ(said, "Report of task 2 kept: it is sent after the reports kept before it\n");
  ASSERT_EQ(f.server.got.size(), 1u);
  EXPECT_EQ(f.keptTasks(), (std::vector<std::int64_t>{1, 2}));
  // Once task 1 is due, a new report sends both before itself, in order.
  f.now += 9s;
  // At 10 s task 1 is due: Deliver sends 1 and 2 before 3, and prints no "kept:" line.
  said = f.printed([&] { box.Deliver(3, response("three"), f.server.sender()); });
  std::vector<std::int64_t> order;
  for (const auto& [id, body] : f.server.got) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 1, 2, 3}));
  EXPECT_EQ(outbox::Count(box), 0u);
  EXPECT_EQ(said.find("kept:"), std::string::npos) << said;
}

TEST(Outbox, OneReportPerTaskTheNewerInTheOldersPlace) {
  Fixture f;
  auto box = f.box();
  // Since `got` is empty, each body is {"v":id}. A repeated id replaces the earlier report but
  // keeps its place in the order.
  for (std::int64_t id : {4, 5, 4, 6, 5}) {
    ASSERT_TRUE(box.Keep(id, "{\"v\":" + std::to_string(f.server.got.size() + id) + "}", 0, f.now));
    f.now += 1s;
  }
  EXPECT_EQ(f.keptTasks(), (std::vector<std::int64_t>{4, 5, 6}));
  // Replaces task 4's report again; the flush then sends only the newest body for each task, in
  // the order 4, 5, 6.
  ASSERT_TRUE(box.Keep(4, "{\"last\":4}", 0, f.now));
  box.Flush(f.server.sender());
  ASSERT_EQ(f.server.got.size(), 3u);
  EXPECT_EQ(f.server.got[0], (std::pair<std::int64_t, std::string>{4, "{\"last\":4}"}));
  EXPECT_EQ(f.server.got[1], (std::pair<std::int64_t, std::string>{5, "{\"v\":5}"}));
  EXPECT_EQ(f.server.got[2].first, 6);
}

// Limits are {count, bytes}. At most 3 reports means tasks 1 and 2 are dropped. At 2500 bytes,
// with each file about 1060 bytes, only two fit, so tasks 1 to 3 are dropped. The "at most" text
// names limits.count even when the bytes limit is the one reached.
TEST(Outbox, PastTheLimitsTheOldestGoWithOneWarning) {
  const std::string big(1000, 'x');
  struct Case {
    const char* name;
    outbox::Limits limits;
    int reports;
    std::vector<std::int64_t> left;
    std::string warning;  // the last one printed
  } cases[] = {
      {"count", {3, 1 << 20}, 5, {3, 4, 5}, "kept report of task 2 dropped unsent"},
      // Each file holds the report and a header of about 60 bytes.
      {"bytes", {100, 2500}, 5, {4, 5}, "kept report of task 3 dropped unsent"},
      {"within both", {5, 1 << 20}, 5, {1, 2, 3, 4, 5}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.limits = c.limits;
    auto box = f.box();
    testing::internal::CaptureStderr();
    for (int id = 1; id <= c.reports; ++id) {
      ASSERT_TRUE(box.Keep(id, big, 0, f.now));
      f.now += 1ms;
    }
    // The limit warnings go to stderr, not stdout.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.keptTasks(), c.left) << c.name;
    std::vector<std::string> lines;
    // Splits the captured text into lines, leaving out anything after the last newline.
    for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(said.substr(at, nl - at));
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << said;
      continue;
    }
    // One line for each report kept past a limit, naming the task that went.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.reports) - c.left.size()) << said;
    EXPECT_NE(lines.back().find(c.warning), std::string::npos) << said;
    EXPECT_NE(lines.back().find("at most " + std::to_string(c.limits.count) + " reports"), std::string::npos);
  }
}

}  // namespace
