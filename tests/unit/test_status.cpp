#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/config/config.hpp"
#include "app/metrics/metrics_internal.hpp"
#include "app/state/state_internal.hpp"
#include "app/status/status_internal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

TEST(Status, ReadsOpensslsCertificateLines) {
  const std::string withNames =
      "subject=CN=a.example,O=Ex\\, Inc.\n"
      "issuer=CN=Test CA,O=Vastrel Tests\n"
      "serial=712DA154\n"
      "notAfter=Dec 20 14:01:16 2026 GMT\n"
      "X509v3 Subject Alternative Name: \n"
      "    DNS:a.example, DNS:b.example, IP Address:127.0.0.1\n";
  auto info = status::ParseX509(withNames);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->commonName, "a.example");
  EXPECT_EQ(info->issuer, "CN=Test CA,O=Vastrel Tests");
  EXPECT_EQ(info->serial, "712DA154");
  EXPECT_EQ(info->notAfter, 1797775276);
  EXPECT_EQ(info->names, (std::vector<std::string>{"DNS:a.example", "DNS:b.example", "IP Address:127.0.0.1"}));

  // No alternative names (openssl says so on standard error, which the runner mixes in), and a
  // common name after an escaped comma in another part.
  auto bare = status::ParseX509(
      "subject=O=x\\,CN=y,CN=real\nNo extensions in certificate\nissuer=CN=i\nserial=01\nnotAfter=Jan  1 00:00:00 2030 "
      "GMT\n");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->commonName, "real");
  EXPECT_TRUE(bare->names.empty());

  EXPECT_FALSE(status::ParseX509("subject=CN=a\nissuer=CN=b\n"));  // no expiry
  EXPECT_FALSE(status::ParseX509("subject=CN=a\nnotAfter=soon\n"));
}

TEST(Status, Dates) {
  struct DateCase {
    const char* text;
    std::int64_t want;  // -1: not a date
  } dates[] = {
      {"Jan  1 00:00:00 1970 GMT", 0},
      {"Feb 29 12:00:00 2028 GMT", 1835438400},
      {"Dec 31 23:59:59 9999 GMT", 253402300799},
      {"Jan  1 00:00:00 2030 UTC", -1},
      {"Foo  1 00:00:00 2030 GMT", -1},
      {"Jan 32 00:00:00 2030 GMT", -1},
      {"", -1},
  };
  for (const auto& c : dates) {
    auto t = status::ParseOpensslDate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
  EXPECT_EQ(status::IsoTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(status::IsoTime(1835438400), "2028-02-29T12:00:00Z");
  EXPECT_EQ(status::IsoTime(-1), "1969-12-31T23:59:59Z");
}

// Judge reads nothing: what Gather found is judged and worded the same whatever the disk holds
// now. The findings keep the order found, the summary puts the worst first, and a finding of
// something unread makes the whole unknown.
TEST(Status, JudgesWhatWasGatheredAndRendersTheWorstFirst) {
  status::Gathered g;
  g.unread.push_back({status::Health::unknown, "config/certificates.yaml: line 3: bad"});
  g.holder = 0;
  g.reportsWaiting = 2;
  state::Installation failed{5, "web", "files", false, 1000, "reload failed", 500, {}};
  state::Installation done{5, "old", "nginx", true, 900, "", 900, {{"key_path", "/etc/k.pem", "ab"}}};
  g.state.installations = {failed, done};
  g.drift[{"/etc/k.pem", "ab"}] = "changed";
  config::CertificateConfig entry;
  entry.ID = 5;
  entry.Installations = {{"web", "files", {}}};
  g.config.Certificates = {entry};
  g.stored[6].key = "/data/private/b_6/new/key.key";
  g.stored[6].privateKey = util::Fail("cannot read it");

  const status::Judged j = status::Judge(g, 2000);
  EXPECT_EQ(j.health, status::Health::unknown);
  ASSERT_EQ(j.certificates.size(), 2u);
  EXPECT_EQ(j.certificates[0].installations.size(), 2u);
  EXPECT_FALSE(j.certificates[0].installations[1].configured);
  EXPECT_EQ(j.certificates[1].keyWord, "stored");
  std::vector<std::string> found;
  for (const auto& f : j.findings) found.push_back(f.text);
  EXPECT_EQ(found, (std::vector<std::string>{"config/certificates.yaml: line 3: bad", "2 reports waiting to be sent",
                                             "certificate 5, installation \"web\" failed: reload failed",
                                             "/etc/k.pem changed since it was installed"}));

  const std::string text = status::Render(j, status::Format::text);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "UNKNOWN: config/certificates.yaml: line 3: bad; certificate 5, installation \"web\" failed: reload "
            "failed; 2 reports waiting to be sent; /etc/k.pem changed since it was installed");
  EXPECT_NE(text.find("\n  installation \"old\" (nginx), no longer configured: installed at 1970-01-01T00:15:00Z\n"
                      "    /etc/k.pem: changed since it was installed\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nCertificate 6 (not configured)\n  no certificate stored\n  key: stored\n"
                      "  key type: unreadable: cannot read it\n"),
            std::string::npos)
      << text;
  const std::string json = status::Render(j, status::Format::json);
  EXPECT_EQ(json.rfind("{\n  \"status\": \"unknown\",\n  \"exit_status\": 3,", 0), 0u) << json;
}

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

TEST(Metrics, LabelValuesAreEscaped) {
  state::State s;
  s.installations.push_back({7, "a\"b\\c\nd", "files", false, 5, "x", 0, {}});
  std::string text = metrics::Render(s, {{7, 1800000000}}, 2);
  EXPECT_NE(
      text.find(
          "vastrel_installation_success{certificate_id=\"7\",installation=\"a\\\"b\\\\c\\nd\",type=\"files\"} 0\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("vastrel_certificate_not_after_timestamp_seconds{certificate_id=\"7\"} 1800000000\n"),
            std::string::npos);
  // Never succeeded: no last-success sample rather than a zero time.
  EXPECT_EQ(text.find("vastrel_installation_last_success_timestamp_seconds{"), std::string::npos);
  EXPECT_NE(text.find("vastrel_reports_waiting 2\n"), std::string::npos);
}

}  // namespace
