// The state file: when its recorder writes, which files an installation's hashes cover, and what
// is refused as a state file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/config/config.hpp"
#include "app/state/state_internal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

// Times and counts reach the file at most every 30 s; an installation's result within a second;
// the end of a task and the first poll after a start at once; a failure keeps the last
// success's destinations.
TEST(State, RecorderWritesChangesAtMostEveryThirtySeconds) {
  unit_test::TempDir dir("state");
  const std::string path = dir.path("state.json");
  std::int64_t now = 1000;
  auto onDisk = [&] {
    auto s = state::Read(path);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : state::State{};
  };
  state::Recorder r(path, [&] { return now; });
  EXPECT_EQ(onDisk().started, 1000);
  now = 1010;
  r.Poll();
  EXPECT_EQ(onDisk().lastPoll, 1010);  // the first answer since the start
  now = 1020;
  r.Poll();
  r.Heartbeat();
  EXPECT_EQ(onDisk().lastPoll, 1010);
  EXPECT_EQ(r.Snapshot().lastPoll, 1020);
  now = 1040;
  r.Poll();
  state::State s = onDisk();
  EXPECT_EQ(s.lastPoll, 1040);
  EXPECT_EQ(s.lastHeartbeat, 1020);
  // The end of a task is written at once.
  now = 1041;
  r.Task("CSR_UPDATE", "completed");
  EXPECT_EQ((onDisk().tasks[{"CSR_UPDATE", "completed"}]), 1);

  now = 1045;
  r.Installation({21, "web", "apache", true, 0, "", 0, {{"cert_path", "/x/cert.pem", "ab"}}});
  s = onDisk();
  ASSERT_EQ(s.installations.size(), 1u);
  EXPECT_EQ(s.installations[0].time, 1045);
  EXPECT_EQ(s.installations[0].lastSuccess, 1045);
  now = 1050;
  r.Installation({21, "web", "apache", false, 0, "apache reload failed: exit status 1", 0, {}});
  s = onDisk();
  ASSERT_EQ(s.installations.size(), 1u);
  EXPECT_FALSE(s.installations[0].ok);
  EXPECT_EQ(s.installations[0].time, 1050);
  EXPECT_EQ(s.installations[0].lastSuccess, 1045);
  ASSERT_EQ(s.installations[0].destinations.size(), 1u);
  EXPECT_EQ(s.installations[0].destinations[0].sha256, "ab");

  // A new start keeps the installations and begins times and counts again.
  now = 2000;
  state::Recorder again(path, [&] { return now; });
  s = onDisk();
  EXPECT_EQ(s.started, 2000);
  EXPECT_EQ(s.lastPoll, 0);
  EXPECT_TRUE(s.tasks.empty());
  EXPECT_EQ(s.installations.size(), 1u);
}

// A task of many installations writes the file at most once a second while it runs, and once at
// its end: what a write cost does not grow with the count times itself.
TEST(State, ResultsDuringATaskAreWrittenOnceASecondAndAtItsEnd) {
  unit_test::TempDir dir("state");
  const std::string path = dir.path("state.json");
  std::int64_t now = 5000;
  state::Recorder r(path, [&] { return now; });
  auto written = [&] {
    auto s = state::Read(path);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->installations.size() : 0u;
  };
  std::vector<std::size_t> seen;  // the results on disk after each second's installations
  for (int second = 0; second < 3; ++second) {
    for (int k = 0; k < 100; ++k) {
      r.Installation({1, std::string(1, 'i').append(std::to_string(second * 100 + k)), "files", true, 0, "", 0, {}});
    }
    seen.push_back(written());
    ++now;
  }
  // The start wrote the file in second 0: its results wait for the next second's first one.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 101, 201}));
  r.Task("CERT_INSTALL", "completed");
  EXPECT_EQ(written(), 300u);
  // The same installation again replaces its record.
  r.Installation({1, "i7", "files", false, 0, "boom", 0, {}});
  r.Flush();
  auto s = state::Read(path);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->installations.size(), 300u);
  EXPECT_FALSE(s->installations[7].ok);
  EXPECT_EQ(s->installations[7].lastSuccess, 5000);
}

// Only the files an installation's type writes are hashed: a key another type reads (key_path
// under iis), or one its alternative stands for (apache's cert_path beside fullchain_path), is not.
TEST(State, HashesOnlyTheFilesTheTypeWrites) {
  unit_test::TempDir dir("state");
  const std::string a = dir.path("a.pem"), b = dir.path("b.pem");
  ASSERT_TRUE(fs::WriteFile(a, "a"));
  ASSERT_TRUE(fs::WriteFile(b, "b"));
  auto keysOf = [](const config::Installation& inst) {
    std::vector<std::string> keys;
    for (const auto& d : state::HashDestinations(inst)) keys.push_back(d.key);
    return keys;
  };
  EXPECT_TRUE(keysOf({"i", "iis", {{"site", "Default"}, {"key_path", a}}}).empty());
  EXPECT_EQ(keysOf({"f", "files", {{"key_path", a}, {"cert_path", b}, {"site", a}}}),
            (std::vector<std::string>{"cert_path", "key_path"}));
  EXPECT_EQ(keysOf({"a", "apache", {{"key_path", a}, {"fullchain_path", b}, {"cert_path", b}}}),
            (std::vector<std::string>{"fullchain_path", "key_path"}));
  EXPECT_TRUE(keysOf({"u", "nosuchtype", {{"key_path", a}}}).empty());
  const auto hashed = state::HashDestinations({"f", "files", {{"key_path", a}}});
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed[0].sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST(State, RefusesWhatIsNotAStateFile) {
  for (const char* text : {"", "[]", "{\"installations\": [{\"id\": 3}]}", "{\"tasks\": [{\"type\": 1}]}", "nul"}) {
    EXPECT_FALSE(state::Decode(text)) << text;
  }
  EXPECT_TRUE(state::Decode("{}"));
}

}  // namespace
