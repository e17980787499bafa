// A stop: which task it reports, when it lets a file installation finish, when it gives up on
// it, and where a report goes that the server does not take.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/manager/manager_internal.hpp"
#include "app/stopping/stopping.hpp"
#include "app/taskrecord/taskrecord.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;

struct Sent {
  std::int64_t id;
  std::string status;
  std::string error;
};

// The server's side of the report: what it received, and whether it answers.
struct Server {
  enum class Answer { ok, error, never };
  std::mutex mu;
  std::vector<Sent> sent;
  Answer answer = Answer::ok;
  std::promise<void> release;  // lets a report that never gets an answer return at the end
  std::shared_future<void> released = release.get_future().share();

  manager::Api api() {
    manager::Api a;
    a.reportTask = [this, released = released](std::int64_t id, const std::string& body) -> httpclient::Answer<void> {
      std::unique_lock lock(mu);
      auto json = nlohmann::json::parse(body);
      sent.push_back({id, json.value("status", ""), json["report"].value("error", "")});
      if (answer == Answer::never) {
        lock.unlock();
        released.wait();
        return std::unexpected(httpclient::Failure(util::Error("cut off")));
      }
      if (answer == Answer::error) {
        httpclient::Failure f(util::Error("API error: 503 Service Unavailable"));
        f.status = 503;
        return std::unexpected(f);
      }
      return {};
    };
    return a;
  }
  std::vector<Sent> received() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Return once `n` reports have arrived (a stop that gave up waiting hands the request to a
  // thread of its own, which may not have reached the server yet), or after a generous bound.
  std::vector<Sent> receivedAtLeast(size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      auto got = received();
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

class Stop : public testing::Test {
 protected:
  void TearDown() override {
    server.release.set_value();
    if (worker.joinable()) worker.join();
  }
  void stop(std::chrono::milliseconds grace = 60s) {
    manager::StopTimes times;
    times.grace = grace;
    times.report = 2s;
    manager::stopWith(server.api(), halt, tracker, times, nullptr, outbox.string());
  }
  // A file installation on another thread: its section runs until `until` holds, then it hands
  // the task's response with `error` to the loop's tracker.
  void installUntil(std::function<bool()> until, std::string error) {
    std::promise<void> inside;
    auto entered = inside.get_future();
    worker = std::thread([this, until, error, inside = std::move(inside)]() mutable {
      {
        stopping::Stop::Section section(halt);
        inside.set_value();
        while (!until()) std::this_thread::sleep_for(1ms);
      }
      task::TaskResponse resp;
      resp.Status = "failed";
      resp.Report.Error = error;
      EXPECT_FALSE(tracker.Finish(resp));  // the stop reports it
    });
    entered.wait();
  }

  Server server;
  stopping::Stop halt;  // the agent's stop
  manager::Tracker tracker{halt};
  unit_test::TempDir temp{"stop"};
  std::filesystem::path outbox = temp.root() / "reports";
  std::thread worker;
  const task::Task csrTask{7, 61, "CSR_UPDATE", "", 0};
  const task::Task installTask{8, 61, "CERT_INSTALL", "", 0};
};

TEST_F(Stop, WhileIdleReportsNothing) {
  stop();
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(halt.Requested());
  EXPECT_FALSE(std::filesystem::exists(outbox));
}

TEST_F(Stop, DuringATaskWithoutAFileInstallationReportsItAtOnceAndTheLoopReportsNothingAfter) {
  tracker.Begin(csrTask);
  stop();
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 7);
  EXPECT_EQ(sent[0].status, "failed");
  EXPECT_EQ(sent[0].error, "the agent was stopped during the task");
  task::TaskResponse late;
  late.Status = "failed";
  late.Report.Error = "error generating CSR: signal: killed";
  EXPECT_FALSE(tracker.Finish(late));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(Stop, LetsAFileInstallationFinishAndReportsWhatTheTaskHandsOver) {
  tracker.Begin(installTask);
  installUntil([this] { return halt.Requested(); }, "the agent was stopped before installation \"b\" ran");
  stop();
  EXPECT_FALSE(halt.Aborted());
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 8);
  EXPECT_EQ(sent[0].error, "the agent was stopped before installation \"b\" ran");
}

TEST_F(Stop, PastTheGraceTellsTheInstallationToGiveUpAndReportsItsOutcome) {
  tracker.Begin(installTask);
  installUntil([this] { return halt.Aborted(); },
               "the agent was stopped during the installation; the previous files were restored");
  stop(0ms);
  EXPECT_TRUE(halt.Aborted());
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].error, "the agent was stopped during the installation; the previous files were restored");
}

TEST_F(Stop, AReportTheServerDoesNotTakeIsKeptForLater) {
  size_t asked = 0;
  for (auto answer : {Server::Answer::error, Server::Answer::never}) {
    SCOPED_TRACE(answer == Server::Answer::error ? "refused" : "no answer");
    std::filesystem::remove_all(outbox);
    server.answer = answer;
    tracker.Begin(csrTask);
    stop();
    // The server was asked, and the test reads what it got only after it was (no report thread
    // left touching it when the test ends).
    EXPECT_EQ(server.receivedAtLeast(++asked).size(), asked);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(outbox)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-7.report")) << files[0];
    auto kept = fs::ReadFile(files[0].string());
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("task 7\n"), std::string::npos) << *kept;
    EXPECT_NE(kept->find("the agent was stopped during the task"), std::string::npos) << *kept;
    EXPECT_NE(kept->find("\"failed\""), std::string::npos) << *kept;
  }
}

// The task's record below data/: it names the task from the moment the loop takes it until its
// report is safe, and says which installations had ended.
TEST_F(Stop, TheRecordNamesTheTaskUntilItsReportIsSafe) {
  const auto records = temp.root() / "tasks";
  const auto file = records / "8.task";
  auto record = [&]() -> std::optional<taskrecord::Record> {
    auto text = fs::ReadFile(file.string());
    if (!text) return std::nullopt;
    auto r = taskrecord::Decode(*text);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::optional(*r) : std::nullopt;
  };
  tracker.KeepRecordsIn(records.string());
  tracker.Begin(installTask);
  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->taskId, 8);
  EXPECT_EQ(r->taskType, "CERT_INSTALL");
  EXPECT_TRUE(r->installations.empty());
  tracker.Installed("web front", "apache", true);
  tracker.Installed("api", "nginx", false);
  r = record();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->installations.size(), 2u);
  EXPECT_EQ(r->installations[0].id, "web front");
  EXPECT_TRUE(r->installations[0].succeeded);
  EXPECT_EQ(r->installations[1].type, "nginx");
  EXPECT_FALSE(r->installations[1].succeeded);
  task::TaskResponse done;
  done.Status = "failed";
  done.Report.Error = "nginx reload failed: exit status 1";
  EXPECT_TRUE(tracker.Finish(done));
  r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, task::ToJson(done));
  tracker.Reported();
  EXPECT_FALSE(std::filesystem::exists(file));

  // Cut off by a stop: the report names what had ended, and the record goes once it is taken.
  tracker.Begin(installTask);
  tracker.Installed("web", "apache", true);
  stop();
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].error, "the agent was stopped during the task: installations completed: \"web\"");
  tracker.Installed("late", "apache", true);  // the cut-off task going on writes nothing more
  EXPECT_FALSE(std::filesystem::exists(file));

  // Neither taken nor kept (the outbox cannot be made): the record stays for the next start.
  server.answer = Server::Answer::error;
  std::filesystem::remove_all(outbox);
  ASSERT_TRUE(fs::WriteFile(outbox.string(), "a file where the outbox folder goes"));
  tracker.Begin(csrTask);
  stop();
  EXPECT_TRUE(std::filesystem::exists(records / "7.task"));
}

}  // namespace
