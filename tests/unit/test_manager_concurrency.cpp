// The loop and the heartbeat on real threads, sharing the console and one HTTP client.
// Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/httpclient/httpclient.hpp"
#include "app/manager/manager_internal.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Real time, a thousand times faster: 10 s of the loop pass in 10 ms.
class FastTimer final : public timer::Timer {
 public:
  // Virtual time runs a thousand times as fast as the real clock, measured from `start_`: 10 ms of
  // real time after construction reads as 10 s.
  timer::Clock::time_point Now() override { return start_ + (timer::Clock::now() - start_) * 1000; }
  void SleepFor(timer::Clock::duration d) override { std::this_thread::sleep_for(d / 1000); }
  // Converts the virtual time left back into real time. A point already reached returns at once,
  // so a tick that has already passed never blocks.
  void SleepUntil(timer::Clock::time_point t) override {
    auto left = t - Now();
    if (left > timer::Clock::duration::zero()) std::this_thread::sleep_for(left / 1000);
  }

 private:
  // Set once, when the object is built, so every `Now()` is measured from the same origin.
  const timer::Clock::time_point start_ = timer::Clock::now();
};

TEST(Concurrency, LoopAndHeartbeatLinesNeverMix) {
  std::atomic<int> polls{0}, beats{0};
  manager::Api api;
  // Polls cycle in threes: n % 3 == 1 is idle, n % 3 == 2 is a task of a type with no installer,
  // and n % 3 == 0 fails with a 200-character message. The long lines give the two writers time to
  // interleave if output were not serialised.
  api.getTask = [&]() -> util::Result<std::optional<task::Task>> {
    int n = ++polls;
    if (n % 3 == 0) return util::Fail(std::string(200, 'x'));
    if (n % 3 == 1) return std::optional<task::Task>{};
    task::Task t;
    t.ID = n;
    t.TaskType = "UNKNOWN";
    return t;
  };
  // Every report is refused with status 400, so each task prints the line saying the report is not
  // sent again.
  api.reportTask = [](std::int64_t, const std::string&) -> httpclient::Answer<void> {
    httpclient::Failure refused{util::Error(std::string(300, 'r'))};
    refused.status = 400;
    return std::unexpected(refused);
  };
  // The heartbeat always fails, so each beat prints exactly one 250-character error line.
  api.heartbeat = [&]() -> util::Status {
    ++beats;
    return util::Fail(std::string(250, 'h'));
  };
  FastTimer clock;
  // Both threads go on until each has done its share, however slowly the machine runs them.
  auto going = [&] { return polls.load() < 30 || beats.load() < 8; };

  // Capture starts before the heartbeat thread exists, so its first line is captured too.
  testing::internal::CaptureStdout();
  std::thread beat([&] { manager::heartbeatLoop(api, clock, going); });
  unit_test::TempDir dir;
  outbox::Outbox reports(dir.path("reports"), [] { return std::chrono::system_clock::now(); });
  manager::Backoff backoff([] { return 0.5; });
  // The loop runs on this thread while the heartbeat runs on `beat`; both read the same `going`
  // and the same clock.
  manager::loop(api, {}, clock, going, backoff, reports);
  // Joined before the capture ends, so no heartbeat line is written after `GetCapturedStdout`.
  beat.join();
  std::string printed = testing::internal::GetCapturedStdout();

  // Every line whole, and none lost: one per failed poll and one per heartbeat.
  int pollErrors = 0, beatErrors = 0;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    pollErrors += line == "Error finding task: " + std::string(200, 'x');
    beatErrors += line == "Error sending heartbeat: " + std::string(250, 'h');
    // A line torn by the other thread, or two lines run together, matches none of these forms and
    // fails the test.
    bool whole =
        line == "Error finding task: " + std::string(200, 'x') || line == "No tasks available (20s)" ||
        line.starts_with("*** TASK ") ||
        (line.starts_with("Error reporting task ") &&
         line.ends_with(": " + std::string(300, 'r') + "; the server refused the report, it is not sent again")) ||
        line == "Error sending heartbeat: " + std::string(250, 'h');
    EXPECT_TRUE(whole) << line;
  }
  // Every third poll fails, so integer division gives the expected count: 31 polls give 10 errors.
  EXPECT_EQ(pollErrors, polls.load() / 3);
  EXPECT_EQ(beatErrors, beats.load());
}

// The development server on a free port, for as long as the object lives.
class DevServer {
 public:
  DevServer() {
    auto portFile = dir_.path("port");
    // Port 0 lets the OS pick a free port, which the server writes to the port file; `$!` records
    // the background process's id for the destructor.
    std::string cmd = "/usr/bin/python3 " VASTREL_SOURCE_DIR "/tools/devserver.py --port 0 --quiet --port-file " +
                      portFile + " & echo $! > " + dir_.path("pid");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream(dir_.root() / "pid") >> pid_;
    // Waits at most 200 × 25 ms = 5 s for the port file. If it never appears, `port_` stays empty
    // and `url()` ends in a bare colon, which the test checks.
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::this_thread::sleep_for(25ms);
      std::ifstream(portFile) >> port_;
    }
  }
  ~DevServer() {
    // Signals only when a pid was read, so a failed start kills nothing.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  unit_test::TempDir dir_{"conc"};
  std::string port_;
  pid_t pid_ = 0;
};

TEST(Concurrency, OneClientServesTwoThreads) {
  DevServer server;
  ASSERT_NE(server.url(), "http://127.0.0.1:");
  // One client is shared by both threads below.
  auto client = httpclient::New("tok");
  std::atomic<int> ok{0};
  auto work = [&](const std::string& method, const std::string& path, std::optional<std::string> body) {
    for (int i = 0; i < 40; ++i) {
      auto r = client->Request(method, server.url() + path, body);
      if (r && r->StatusCode == 200) ++ok;
    }
  };
  std::thread a(work, "GET", "/get-task", std::nullopt);
  std::thread b(work, "POST", "/heartbeat", std::string(R"({"version":"v1.2.2"})"));
  a.join();
  b.join();
  // Two threads × 40 requests each, every one answered with 200.
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
