// The command installer with a scripted shell: the variables a command receives, its time-out,
// and how its failure reads. (The real shells run it in the black-box and Wine tests.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/installers/command/command_internal.hpp"
#include "app/installers/context/context.hpp"
#include "app/journal/journal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Two certificates made by openssl; `openssl x509 -fingerprint -sha1 / -sha256` and `-enddate`
// give the values in the test below.
constexpr const char* kCurrent = R"(-----BEGIN CERTIFICATE-----
MIIBbDCCAROgAwIBAgIUXyoVz9mQLizh8mnJlZNI8U2hZJwwCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBdDAeFw0yNjEyMTcyMzQzMDdaFw0yODAxMjEyMzQzMDdaMAwx
CjAIBgNVBAMMAXQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARgyKvUYUC1reVn
NGTTqf+fvvn3nwXIAVk8ExNm9ckNnk8g1rA9Wz1ABpxTKmSyzJB+5bfUKGUCHxDA
zn3ytGBvo1MwUTAdBgNVHQ4EFgQU6KjJZWpF/ULb13JCd3uiSbfrbYQwHwYDVR0j
BBgwFoAU6KjJZWpF/ULb13JCd3uiSbfrbYQwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNHADBEAiAy+rXWH8gWwEbN+QOmRlAuMR4Rh7+aPWn0qMAoxdUlNgIg
V4YrfbCMqHi7D3n8WK1quFlx5QzrIdRAqlosZ1NMr40=
-----END CERTIFICATE-----
)";
constexpr const char* kPrevious = R"(-----BEGIN CERTIFICATE-----
MIIBcDCCARWgAwIBAgIUM6DkKbsUDIgcbtXtwECgoUOLtpowCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBdDAgFw0yNjEyMTcyMzQzMDhaGA8yMDU0MDUwNDIzNDMwOFow
DDEKMAgGA1UEAwwBdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABGDIq9RhQLWt
5Wc0ZNOp/5+++fefBcgBWTwTE2b1yQ2eTyDWsD1bPUAGnFMqZLLMkH7lt9QoZQIf
EMDOffK0YG+jUzBRMB0GA1UdDgQWBBToqMllakX9QtvXckJ3e6JJt+tthDAfBgNV
HSMEGDAWgBToqMllakX9QtvXckJ3e6JJt+tthDAPBgNVHRMBAf8EBTADAQH/MAoG
CCqGSM49BAMCA0kAMEYCIQCoiirTA0xGe1xvjJDvB4Fcs2OoOxVrFE2WES0+wbo3
pwIhAJFbz3Ii+0ECSUxHTR1+Nt0PKHSRMbeR155ES/MEbRnr
-----END CERTIFICATE-----
)";

class Command : public testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path cert = root / "cert", backup = root / "backup";
    stdfs::create_directories(cert);
    location = {(cert / "cert.pem").string(), (cert / "chain.pem").string(), (cert / "fullchain.pem").string(),
                (cert / "cert.pfx").string(), (root / "key.key").string(),   backup.string()};
    ASSERT_TRUE(fs::WriteFile(location.CertFile, kCurrent));
  }

  // A context for task `task` whose shell records what it is given and answers `answer`.
  context::Context shell(runner::Result answer, journal::Task task = {}) {
    context::Context ctx = context::Agent(std::move(task), stop);
    ctx.shell = [this, answer](std::chrono::milliseconds timeout, const std::string& line,
                               const process::Environment& extra) {
      calls.push_back({timeout, line, std::map<std::string, std::string>(extra.begin(), extra.end())});
      return answer;
    };
    return ctx;
  }
  struct Call {
    std::chrono::milliseconds timeout;
    std::string line;
    std::map<std::string, std::string> environment;
  };

  stopping::Stop stop;
  unit_test::TempDir dir{"command"};
  const stdfs::path root = dir.root();
  store::StoreLocation location;
  std::vector<Call> calls;
};

TEST_F(Command, EnvironmentNamesTheCertificateItsFilesAndTheOneItReplaces) {
  const config::Installation inst{"deploy \"x\"", "command", {{"command", "true"}}};
  std::map<std::string, std::string> want{
      {"VASTREL_TASK_ID", "812"},
      {"VASTREL_CERTIFICATE_ID", "61"},
      {"VASTREL_INSTALLATION_ID", "deploy \"x\""},
      {"VASTREL_COMMON_NAME", "*.example.test"},
      {"VASTREL_CERT_FILE", location.CertFile},
      {"VASTREL_CHAIN_FILE", location.ChainFile},
      {"VASTREL_FULLCHAIN_FILE", location.FullChainFile},
      {"VASTREL_KEY_FILE", location.PrivateKeyFile},
      {"VASTREL_PFX_FILE", location.PFXFile},
      {"VASTREL_SHA1", "6C7BEE3FE4FD06F980473F7EDB5F656781294F18"},
      {"VASTREL_SHA256", "C447822C316875724EBA75D7070E039DBB68504675C1FB7782FB16B5E891C701"},
      {"VASTREL_NOT_AFTER", "2028-01-21T23:43:07Z"},
      {"VASTREL_PREVIOUS_SHA1", ""},  // no backup yet
  };
  const journal::Task task{812, 61, "", "*.example.test"};
  ASSERT_TRUE(command::Install(shell(runner::Result{}, task), inst, location));
  // The store's backup holds the certificate this one replaces.
  stdfs::create_directories(location.BackupDir);
  ASSERT_TRUE(fs::WriteFile((stdfs::path(location.BackupDir) / "cert.pem").string(), kPrevious));
  ASSERT_TRUE(command::Install(shell(runner::Result{}, task), inst, location));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].environment, want);
  want["VASTREL_PREVIOUS_SHA1"] = "62179ED5D12C15A10B4944768A32E5B7D17A6341";
  EXPECT_EQ(calls[1].environment, want);
  EXPECT_EQ(calls[1].line, "true");
}

TEST_F(Command, TimeOutStatusAndOutput) {
  const std::string many = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }();
  struct Case {
    std::map<std::string, std::string> config;
    runner::Result answer;
    std::chrono::milliseconds timeout;  // given to the shell; 0 when it is not called
    std::string error;                  // "" for success
  } cases[] = {
      {{{"command", "deploy"}}, {"all done\n", {}}, 180s, ""},
      {{{"command", "deploy"}, {"timeout", "3600"}}, {"", {}}, 3600s, ""},
      {{{"command", "deploy"}, {"timeout", "7"}},
       {"copying\nrefused by appliance\n\n", util::Fail("exit status 4")},
       7s,
       "exit status 4\ncopying\nrefused by appliance"},
      {{{"command", "deploy"}},
       {"step 1\n", util::Fail("Command timed out after 3m0s: sh -c deploy")},
       180s,
       "Command timed out after 3m0s: sh -c deploy\nstep 1"},
      {{{"command", "deploy"}}, {"", util::Fail("signal: killed")}, 180s, "signal: killed"},
      {{{"command", "deploy"}, {"timeout", "0"}},
       {},
       0ms,
       "timeout: 0 is not a whole number of seconds from 1 to 3600"},
      {{{"command", "deploy"}, {"timeout", "5m"}},
       {},
       0ms,
       "timeout: 5m is not a whole number of seconds from 1 to 3600"},
      {{{"timeout", "5"}}, {}, 0ms, "missing command in installation config"},
      // A long output: its last 4 KiB, whole lines, after a line that says how much was left out.
      {{{"command", "deploy"}},
       {many, util::Fail("exit status 1")},
       180s,
       [&] {
         const std::string trimmed = many.substr(0, many.size() - 1);
         const size_t from = trimmed.find('\n', trimmed.size() - 4096) + 1;
         return "exit status 1\n... " + std::to_string(from) + " bytes left out ...\n" + trimmed.substr(from);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    calls.clear();
    auto st = command::Install(shell(c.answer), {"d", "command", c.config}, location);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    ASSERT_EQ(calls.size(), c.timeout.count() ? 1u : 0u);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].timeout, c.timeout);
    }
  }
}

TEST_F(Command, NoCommandRunsWithoutTheStoredCertificate) {
  struct Case {
    const char* content;    // nullptr: no file
    std::string notStored;  // the store's reason for leaving it absent, if it gave one
    std::string error;
  } cases[] = {
      {nullptr, "", "read the stored certificate: open " + location.CertFile},
      {nullptr, "certificate not stored: no space left on device", "certificate not stored: no space left on device"},
      {"not a certificate\n", "", "read the stored certificate: " + location.CertFile + " holds no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    stdfs::remove(location.CertFile);
    if (c.content) {
      ASSERT_TRUE(fs::WriteFile(location.CertFile, c.content));
    }
    store::StoreLocation l = location;
    if (!c.notStored.empty()) l.Absent[l.CertFile] = c.notStored;
    auto st = command::Install(shell(runner::Result{}), {"d", "command", {{"command", "deploy"}}}, l);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
