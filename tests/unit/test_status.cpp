// The status command's judging and its words: openssl's certificate lines, dates, and what a
// gathered host is found and rendered to be.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/config/config.hpp"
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

}  // namespace
