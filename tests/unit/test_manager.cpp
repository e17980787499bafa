#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "app/manager/manager_internal.hpp"
#include "app/outbox/outbox_internal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "virtual_timer.hpp"

namespace {

using namespace std::chrono_literals;
using timer::Clock;

using FakeTimer = unit_test::VirtualTimer;

using Poll = httpclient::Answer<std::optional<task::Task>>;

// The wall clock that goes with `clock`: the same virtual time.
std::function<std::chrono::system_clock::time_point()> wallOf(FakeTimer& clock) {
  return [&clock] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(clock.now.time_since_epoch()));
  };
}

httpclient::Failure answered(long status, std::string text, std::optional<std::chrono::seconds> retry = {}) {
  httpclient::Failure f{util::Error(std::move(text))};
  f.status = status;
  f.retryAfter = retry;
  return f;
}

task::Task makeTask(std::int64_t id, std::string type, std::int64_t cert = 0) {
  task::Task t;
  t.ID = id;
  t.TaskType = std::move(type);
  t.CertificateID = cert;
  return t;
}

TEST(Loop, PausesAfterErrorAndIdleButNotAfterATask) {
  FakeTimer clock;
  unit_test::TempDir dir;
  outbox::Outbox reports(dir.path("reports"), wallOf(clock));
  manager::Backoff backoff([] { return 0.5; });
  std::deque<Poll> polls{util::Fail("boom"), std::optional<task::Task>{}, makeTask(1, "X"), makeTask(2, "X"),
                         std::optional<task::Task>{}};
  std::vector<long long> pollTimes;
  std::vector<std::pair<std::int64_t, std::string>> reported;
  manager::Api api;
  api.getTask = [&]() -> Poll {
    pollTimes.push_back(clock.Ms());
    Poll p = polls.front();
    polls.pop_front();
    return p;
  };
  api.reportTask = [&](std::int64_t id, const std::string& body) -> httpclient::Answer<void> {
    reported.emplace_back(id, body);
    if (id == 1) return std::unexpected(answered(500, "URL PETICION: u | API error: 500 Internal Server Error"));
    return {};
  };
  testing::internal::CaptureStdout();
  manager::loop(
      api, {}, clock, [&] { return !polls.empty(); }, backoff, reports);
  std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(pollTimes, (std::vector<long long>{0, 10000, 30000, 30000, 30000}));
  EXPECT_EQ(clock.Ms(), 50000);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].second, R"({"status":"failed","report":{"error":"unsupported task type: X"}})");
  // The report the server did not take waits for its next attempt, 10 s after the first, and
  // task 2's waits behind it.
  EXPECT_EQ(outbox::Count(reports), 2u);
  EXPECT_EQ(printed,
            "Error finding task: boom\n"
            "No tasks available (20s)\n"
            "*** TASK 1, TYPE: X\n"
            "Error reporting task 1: URL PETICION: u | API error: 500 Internal Server Error; the report is kept and "
            "sent again from " +
                timer::Utc(wallOf(clock)() - 10s) +
                "\n"
                "*** TASK 2, TYPE: X\n"
                "Report of task 2 kept: it is sent after the reports kept before it\n"
                "No tasks available (20s)\n");
}

// Runs the loop over `polls` (each answered at once); returns the pauses after each poll in ms.
std::vector<long long> pauses(std::deque<Poll> polls, double random, std::string* printed = nullptr) {
  FakeTimer clock;
  unit_test::TempDir dir;
  outbox::Outbox reports(dir.path("reports"), wallOf(clock));
  manager::Backoff backoff([random] { return random; });
  std::vector<long long> times;
  manager::Api api;
  api.getTask = [&]() -> Poll {
    times.push_back(clock.Ms());
    Poll p = polls.front();
    polls.pop_front();
    return p;
  };
  testing::internal::CaptureStdout();
  manager::loop(
      api, {}, clock, [&] { return !polls.empty(); }, backoff, reports);
  std::string text = testing::internal::GetCapturedStdout();
  if (printed) *printed = text;
  times.push_back(clock.Ms());
  std::vector<long long> gaps;
  for (std::size_t k = 1; k < times.size(); ++k) gaps.push_back(times[k] - times[k - 1]);
  return gaps;
}

TEST(Loop, FailedPollsBackOffWithJitterAndASuccessResets) {
  const Poll fail = util::Fail("down"), idle = std::optional<task::Task>{};
  std::deque<Poll> run(9, fail);
  run.push_back(idle);
  run.push_back(fail);
  run.push_back(fail);
  // 10 s, then doubling to 5 minutes; a poll that succeeds starts again at 10 s.
  struct Case {
    double random;
    std::vector<long long> gaps;
  } cases[] = {
      {0.5, {10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000, 300000, 20000, 10000, 20000}},
      // The least and the most of the ±20 %; never on the first pause.
      {0.0, {10000, 16000, 32000, 64000, 128000, 240000, 240000, 240000, 240000, 20000, 10000, 16000}},
      {1.0, {10000, 24000, 48000, 96000, 192000, 360000, 360000, 360000, 360000, 20000, 10000, 24000}},
      {0.25, {10000, 18000, 36000, 72000, 144000, 270000, 270000, 270000, 270000, 20000, 10000, 18000}},
  };
  for (const auto& c : cases) EXPECT_EQ(pauses(run, c.random), c.gaps) << c.random;
}

TEST(Loop, RetryAfterOn429Or503HoldsThePollUpToAnHourAndSpreadsIt) {
  struct Case {
    httpclient::Failure failure;
    double random;
    long long gap;
    bool line;
  } cases[] = {
      {answered(429, "API error: 429 Too Many Requests", 120s), 0.0, 120000, true},
      {answered(429, "API error: 429 Too Many Requests", 120s), 0.5, 132000, true},
      {answered(429, "API error: 429 Too Many Requests", 120s), 1.0, 144000, true},
      {answered(503, "API error: 503 Service Unavailable", 7200s), 0.0, 3600000, true},
      {answered(503, "API error: 503 Service Unavailable", 7200s), 1.0, 4320000, true},
      // The backoff is longer: the spread goes on top of it all the same.
      {answered(503, "API error: 503 Service Unavailable", 3s), 0.0, 10000, false},
      {answered(503, "API error: 503 Service Unavailable", 3s), 0.5, 11000, false},
      // No pause asked for: the first backoff is exact.
      {answered(500, "API error: 500 Internal Server Error", 120s), 0.5, 10000, false},
      {answered(429, "API error: 429 Too Many Requests"), 0.5, 10000, false},
  };
  for (const auto& c : cases) {
    std::string printed;
    auto gaps = pauses({std::unexpected(c.failure), std::optional<task::Task>{}}, c.random, &printed);
    EXPECT_EQ(gaps.front(), c.gap) << c.failure.error.message() << " " << c.random;
    const std::string prefix =
        "The server asked for a pause (" + std::to_string(c.failure.status) + "): no poll before ";
    EXPECT_EQ(printed.find(prefix) != std::string::npos, c.line) << printed;
  }
}

TEST(Dispatch, TableRowsAndUnsupportedTypes) {
  std::vector<std::int64_t> seen;
  std::vector<manager::DispatchRow> table{
      {"OK_KIND",
       [&](const context::Context&, std::int64_t cert) {
         seen.push_back(cert);
         task::Report r;
         r.CSRResult = task::CSRResult{5};
         return r;
       },
       "Error ok: "},
      {"BAD_KIND",
       [&](const context::Context&, std::int64_t cert) {
         seen.push_back(cert);
         task::Report r;
         r.Error = "it broke";
         return r;
       },
       "Error bad: "},
  };
  struct Case {
    std::string type, status, json, printed;
  } cases[] = {
      {"OK_KIND", "completed", R"({"status":"completed","report":{"csr_result":{"duration_ms":5}}})", ""},
      {"BAD_KIND", "failed", R"({"status":"failed","report":{"error":"it broke"}})", "Error bad:  it broke\n"},
      {"ok_kind", "failed", R"({"status":"failed","report":{"error":"unsupported task type: ok_kind"}})", ""},
      {"", "failed", R"({"status":"failed","report":{"error":"unsupported task type: "}})", ""},
  };
  stopping::Stop stop;
  const context::Context ctx = context::Agent({}, stop);
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto resp = manager::executeTask(ctx, makeTask(1, c.type, 42), table);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.type;
    EXPECT_EQ(resp.Status, c.status) << c.type;
    EXPECT_EQ(task::ToJson(resp), c.json) << c.type;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{42, 42}));
}

// Runs the heartbeat for `beats` beats, each taking `duration(i)`; returns the start times in ms.
std::vector<long long> beatTimes(int beats, const std::function<Clock::duration(int)>& duration,
                                 std::string* printed = nullptr, bool failing = false,
                                 std::optional<std::chrono::seconds> retry = {}) {
  FakeTimer clock;
  std::vector<long long> starts;
  manager::Api api;
  api.heartbeat = [&]() -> httpclient::Answer<void> {
    starts.push_back(clock.Ms());
    clock.now += duration(static_cast<int>(starts.size()) - 1);
    if (failing) return std::unexpected(answered(503, "API error: 503 Service Unavailable", retry));
    return {};
  };
  testing::internal::CaptureStdout();
  manager::heartbeatLoop(api, clock, [&] { return static_cast<int>(starts.size()) < beats; });
  std::string text = testing::internal::GetCapturedStdout();
  if (printed) *printed = text;
  return starts;
}

// Start-up trusts a journal with, and sweeps leftovers from beside, only the files the
// installations' types write: a stray key_path under iis, which never writes it, is neither.
TEST(Startup, TrustsOnlyTheFilesTheTypesWrite) {
  unit_test::TempDir dir("startup");
  const std::string real = dir.path("real.pem"), link = dir.path("link.pem"), stray = dir.path("stray.pem");
  const std::string full = dir.path("full.pem"), cert = dir.path("cert.pem");
  for (const auto& f : {real, stray, full, cert}) ASSERT_TRUE(fs::WriteFile(f, "x"));
  std::error_code ec;
  std::filesystem::create_symlink(unit_test::u8path(real), unit_test::u8path(link), ec);
  const bool linked = !ec;  // Windows may not let this account make links
  config::CertificatesConfig cfg;
  cfg.Certificates.push_back({});
  cfg.Certificates[0].ID = 1;
  cfg.Certificates[0].Installations = {{"i", "iis", {{"site", "Default"}, {"key_path", stray}}},
                                       {"f", "files", {{"key_path", linked ? link : real}, {"chain_path", ""}}},
                                       {"n", "nginx", {{"fullchain_path", full}, {"cert_path", cert}}}};
  const auto got = manager::configuredDestinations(cfg, types::Rules());
  auto has = [&](const std::string& path) { return std::find(got.begin(), got.end(), path) != got.end(); };
  EXPECT_TRUE(has(linked ? link : real));
  EXPECT_TRUE(has(real));  // the link's target too
  EXPECT_TRUE(has(full));
  EXPECT_FALSE(has(stray));
  EXPECT_FALSE(has(cert));
}

TEST(Heartbeat, KeepsTheThirtySecondGrid) {
  std::string printed;
  EXPECT_EQ(beatTimes(
                3, [](int) { return 200ms; }, &printed),
            (std::vector<long long>{30000, 60000, 90000}));
  EXPECT_EQ(printed,
            "\u2764\ufe0f Heartbeat sent successfully \n"
            "\u2764\ufe0f Heartbeat sent successfully \n"
            "\u2764\ufe0f Heartbeat sent successfully \n");
  beatTimes(
      1, [](int) { return 0ms; }, &printed, true);
  EXPECT_EQ(printed, "Error sending heartbeat: API error: 503 Service Unavailable\n");
}

TEST(Heartbeat, LongBeatStartsTheNextAtOnceAndDropsMissedTicks) {
  // The first beat runs 75 s: ticks at 60 s and 90 s fall during it; one starts the next beat
  // at once (105 s), the other is dropped; then the grid resumes at 120 s.
  auto starts = beatTimes(4, [](int i) { return i == 0 ? 75s : 1s; });
  EXPECT_EQ(starts, (std::vector<long long>{30000, 105000, 120000, 150000}));
  // A beat of exactly one period ends on the next tick, which starts the next beat.
  EXPECT_EQ(beatTimes(3, [](int) { return 30s; }), (std::vector<long long>{30000, 60000, 90000}));
}

TEST(Heartbeat, RetryAfterSkipsTicksUntilThePauseIsOver) {
  std::string printed;
  // Asked at 30 s to wait 100 s: the ticks at 60, 90 and 120 s are skipped, 150 s is the first after.
  EXPECT_EQ(beatTimes(
                3, [](int) { return 0s; }, &printed, true, 100s),
            (std::vector<long long>{30000, 150000, 270000}));
  EXPECT_NE(printed.find("Error sending heartbeat: API error: 503 Service Unavailable\n"
                         "The server asked for a pause (503): no heartbeat before "),
            std::string::npos)
      << printed;
  // A pause that ends on a tick keeps that tick; one of two hours waits one hour.
  EXPECT_EQ(beatTimes(
                2, [](int) { return 0s; }, nullptr, true, 60s),
            (std::vector<long long>{30000, 90000}));
  EXPECT_EQ(beatTimes(
                2, [](int) { return 0s; }, nullptr, true, 7200s),
            (std::vector<long long>{30000, 3630000}));
}

}  // namespace
