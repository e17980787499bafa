#include <gtest/gtest.h>

#include <deque>

#include "app/manager/manager_internal.hpp"

namespace {

using namespace std::chrono_literals;
using timer::Clock;

// Virtual time: sleeping moves the clock instead of waiting.
class FakeTimer final : public timer::Timer {
 public:
  Clock::time_point Now() override { return now; }
  void SleepFor(Clock::duration d) override { now += d; }
  void SleepUntil(Clock::time_point t) override { now = std::max(now, t); }
  long long Ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(); }

  const Clock::time_point start{std::chrono::hours(1000)};
  Clock::time_point now = start;
};

using Poll = util::Result<std::optional<task::Task>>;

task::Task makeTask(std::int64_t id, std::string type, std::int64_t cert = 0) {
  task::Task t;
  t.ID = id;
  t.TaskType = std::move(type);
  t.CertificateID = cert;
  return t;
}

TEST(Loop, PausesAfterErrorAndIdleButNotAfterATask) {
  FakeTimer clock;
  std::deque<Poll> polls{util::Fail("boom"), std::optional<task::Task>{}, makeTask(1, "X"), makeTask(2, "X"),
                         std::optional<task::Task>{}};
  std::vector<long long> pollTimes;
  std::vector<std::pair<std::int64_t, std::string>> reports;
  manager::Api api;
  api.getTask = [&]() -> Poll {
    pollTimes.push_back(clock.Ms());
    Poll p = polls.front();
    polls.pop_front();
    return p;
  };
  api.reportTask = [&](std::int64_t id, const task::TaskResponse& r) -> Poll {
    reports.emplace_back(id, task::ToJson(r));
    if (id == 1) return util::Fail("URL PETICION: u | API error: 500 Internal Server Error");
    return std::optional<task::Task>{};
  };
  testing::internal::CaptureStdout();
  manager::loop(api, {}, clock, [&] { return !polls.empty(); });
  std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(pollTimes, (std::vector<long long>{0, 10000, 30000, 30000, 30000}));
  EXPECT_EQ(clock.Ms(), 50000);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].second, R"({"status":"failed","report":{"error":"unsupported task type: X"}})");
  EXPECT_EQ(printed,
            "Error finding task: boom\n"
            "No tasks available (20s)\n"
            "*** TASK 1, TYPE: X\n"
            "Error reporting task 1: URL PETICION: u | API error: 500 Internal Server Error\n"
            "*** TASK 2, TYPE: X\n"
            "No tasks available (20s)\n");
}

TEST(Dispatch, TableRowsAndUnsupportedTypes) {
  std::vector<std::int64_t> seen;
  std::vector<manager::DispatchRow> table{
      {"OK_KIND",
       [&](std::int64_t cert) {
         seen.push_back(cert);
         task::Report r;
         r.CSRResult = task::CSRResult{5};
         return r;
       },
       "Error ok: "},
      {"BAD_KIND",
       [&](std::int64_t cert) {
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
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto resp = manager::executeTask(makeTask(1, c.type, 42), table);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.type;
    EXPECT_EQ(resp.Status, c.status) << c.type;
    EXPECT_EQ(task::ToJson(resp), c.json) << c.type;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{42, 42}));
}

// Runs the heartbeat for `beats` beats, each taking `duration(i)`; returns the start times in ms.
std::vector<long long> beatTimes(int beats, const std::function<Clock::duration(int)>& duration,
                                 std::string* printed = nullptr, bool failing = false) {
  FakeTimer clock;
  std::vector<long long> starts;
  manager::Api api;
  api.heartbeat = [&]() -> util::Status {
    starts.push_back(clock.Ms());
    clock.now += duration(static_cast<int>(starts.size()) - 1);
    if (failing) return util::Fail("API error: 503 Service Unavailable");
    return {};
  };
  testing::internal::CaptureStdout();
  manager::heartbeatLoop(api, clock, [&] { return static_cast<int>(starts.size()) < beats; });
  std::string text = testing::internal::GetCapturedStdout();
  if (printed) *printed = text;
  return starts;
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

}  // namespace
