/*
 * Tests manager::installAll, which runs a certificate entry's installations through a table of
 * installer rows (type, function, message prefix), and manager::boundReport, which keeps a task
 * response's JSON under 256 KiB. Each installAll test builds a CertificateConfig, a
 * manager::Downloaded (store location, held status, task start time) and a table, either fake or
 * the agent's own types::Table(). It then checks the report: results in input order, summary
 * counts and durations, and the report error. The boundReport tests fill a TaskResponse with huge
 * or very many results and check how messages are cut or trailing results are summed up.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/installers/types/types.hpp"
#include "app/manager/manager_internal.hpp"
#include "util/headtail.hpp"
#include "virtual_timer.hpp"

namespace {

using namespace std::chrono_literals;
using timer::Clock;

using FakeTimer = unit_test::VirtualTimer;

// Return the report of manager::installAll of `entry` through `table` for `downloaded`, every
// installer given a context of its own whose timer is `clock`.
task::Report installAll(const config::CertificateConfig& entry, const manager::Downloaded& downloaded,
                        const std::vector<types::Type>& table, FakeTimer& clock) {
  // Each call gets a Stop of its own that nothing here requests. The same virtual clock goes into
  // the context, so sleeping on it inside an installer moves the time installAll measures.
  stopping::Stop stop;
  const context::Context ctx{{}, stop, runner::ExecuteWithTimeout, runner::ExecuteShell, clock};
  return manager::installAll(ctx, entry, downloaded, table);
}

// An installation whose fake installer fails with `failure` (when given) or succeeds.
struct Planned {
  std::string type;
  // nullopt makes the fake succeed. An empty string still makes it fail, with empty text, as the
  // last table case shows.
  std::optional<std::string> failure;
};

// One table row. `validation` becomes the held status passed in Downloaded, `success` and `failed`
// are the expected summary counts, `messages` are the per-result messages in order (empty for a
// success), and `error` is the report's expected error.
struct Case {
  std::string name;
  std::optional<std::string> validation;  // the held error before any installer runs
  std::vector<Planned> installations;
  std::int64_t success;
  std::int64_t failed;
  std::vector<std::string> messages;
  std::string error;
};

// The installer table with fake "iis" and "apache" rows that do what the installation plans
// and record which installations ran, with the location they were given.
struct FakeTable {
  // Each fake call appends "id@CertFile", so a test sees which installations reached a row, in
  // what order, and with which location.
  std::vector<std::string> ran;
  // The lambda captures `this`, so the FakeTable must outlive the returned rows. Each test keeps
  // it on the stack across installAll.
  std::vector<types::Type> rows() {
    auto fake = [this](const context::Context&, const config::Installation& inst,
                       const store::StoreLocation& loc) -> util::Result<std::string> {
      // Recording happens before the failure check, so failed installations appear in `ran` as
      // well.
      ran.push_back(inst.ID + "@" + loc.CertFile);
      // A "fail" key in the installation's config chooses failure, and its value becomes the error
      // text. For example, {"fail", "boom"} yields the result "IIS install failed: boom" and the
      // report error "boom".
      if (inst.Config.count("fail")) return util::Fail(inst.Get("fail"));
      return std::string();
    };
    // Only exact lowercase "iis" and "apache" match. The cases show "IIS", "Apache" and "nginx"
    // get "Unknown installer type: …" instead, and a row's prefix is put before its failure text
    // in the result message only.
    return {{{.type = "iis"}, fake, "IIS install failed: "}, {{.type = "apache"}, fake, "Apache install failed: "}};
  }
};

const std::string kMissingChain = "invalid certificate: missing required files: [chain]";

// The cases fix how the report error is chosen. A later installer failure replaces whatever is
// held, so the last failure wins. An unknown type counts as failed but sets the error only when
// none is held. A success leaves an installer's or an unknown type's error in place. A held
// validation error is kept when no installation succeeds, even with none at all, and cleared when
// one succeeds.
TEST(Installs, HeldErrorAndCountsForEveryOrderOfOutcomes) {
  const std::vector<Case> cases = {
      {"iis fails, then apache succeeds",
       {},
       {{"iis", "boom"}, {"apache", {}}},
       1,
       1,
       {"IIS install failed: boom", ""},
       "boom"},
      {"apache succeeds, then iis fails",
       {},
       {{"apache", {}}, {"iis", "boom"}},
       1,
       1,
       {"", "IIS install failed: boom"},
       "boom"},
      {"two failures: the last one is reported",
       {},
       {{"iis", "first"}, {"apache", "second"}},
       0,
       2,
       {"IIS install failed: first", "Apache install failed: second"},
       "second"},
      {"a failure, then an unknown type keeps the held error",
       {},
       {{"apache", "copy"}, {"nginx", {}}},
       0,
       2,
       {"Apache install failed: copy", "Unknown installer type: nginx"},
       "copy"},
      {"an unknown type, then a success",
       {},
       {{"nginx", {}}, {"apache", {}}},
       1,
       1,
       {"Unknown installer type: nginx", ""},
       "Unknown installer type: nginx"},
      {"only types with different case",
       {},
       {{"IIS", {}}},
       0,
       1,
       {"Unknown installer type: IIS"},
       "Unknown installer type: IIS"},
      {"unknown type after a validation failure keeps the validation error",
       kMissingChain,
       {{"Apache", {}}},
       0,
       1,
       {"Unknown installer type: Apache"},
       kMissingChain},
      {"missing chain, succeeding iis: completed", kMissingChain, {{"iis", {}}}, 1, 0, {""}, ""},
      {"empty list with a validation error", kMissingChain, {}, 0, 0, {}, kMissingChain},
      {"empty list, complete files", {}, {}, 0, 0, {}, ""},
      {"all succeed", {}, {{"iis", {}}, {"apache", {}}, {"apache", {}}}, 3, 0, {"", "", ""}, ""},
      {"a failure without text still fails the task",
       {},
       {{"apache", ""}},
       0,
       1,
       {"Apache install failed: "},
       "Apache install failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::CertificateConfig entry;
    entry.ID = 4;
    for (size_t i = 0; i < c.installations.size(); ++i) {
      // Ids are "inst-0", "inst-1", … in plan order, and each config starts empty.
      config::Installation inst{"inst-" + std::to_string(i), c.installations[i].type, {}};
      // Only a planned failure adds the "fail" key, even one with empty text.
      if (c.installations[i].failure) inst.Config["fail"] = *c.installations[i].failure;
      entry.Installations.push_back(inst);
    }
    // The first field is CertFile, the path the fakes record and expectedRuns expects.
    store::StoreLocation loc{"/s/cert.pem", "/s/chain.pem", "/s/fullchain.pem", "/s/cert.pfx", "/k/key.key", "/s/b"};
    util::Status held;
    // Without a validation text the held status stays default-constructed, which these cases treat
    // as nothing held.
    if (c.validation) held = util::Fail(*c.validation);
    FakeTable table;
    FakeTimer clock;
    // The Downloaded carries the location, the held status and the task start time; its third
    // member stays empty.
    auto report = installAll(entry, {loc, held, {}, clock.now}, table.rows(), clock);

    ASSERT_TRUE(report.Summary.has_value());
    // Total counts every installation, unknown types included.
    EXPECT_EQ(report.Summary->Total, static_cast<std::int64_t>(c.installations.size()));
    EXPECT_EQ(report.Summary->Success, c.success);
    EXPECT_EQ(report.Summary->Failed, c.failed);
    EXPECT_EQ(report.Error, c.error);
    // An installation task never fills a CSR result.
    EXPECT_FALSE(report.CSRResult.has_value());
    std::vector<std::string> messages, ids, types, expectedIds, expectedTypes, expectedRuns;
    for (const auto& r : report.InstallationsResults) {
      messages.push_back(r.Message);
      ids.push_back(r.ID);
      types.push_back(r.Type);
    }
    for (size_t i = 0; i < c.installations.size(); ++i) {
      expectedIds.push_back("inst-" + std::to_string(i));
      expectedTypes.push_back(c.installations[i].type);
      // Only the two fake types reach a row's function. Unknown types are absent from `ran`, yet
      // still get a result with their id and type.
      if (c.installations[i].type == "iis" || c.installations[i].type == "apache") {
        expectedRuns.push_back("inst-" + std::to_string(i) + "@/s/cert.pem");
      }
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(types, expectedTypes);
    EXPECT_EQ(table.ran, expectedRuns);
  }
}

// The report's error keeps the first and last 3072 bytes of a longer failure. The per-installation
// result keeps the whole text with its prefix.
TEST(Installs, ALongFailureIsQuotedWholeOnlyInItsResult) {
  // An installer error that quotes a long program output: the result carries it whole, the
  // report's error its first and last 3 KiB, so the output does not go to the server twice.
  const std::string longError = "failed to import PFX: BEGIN" + std::string(60000, 'x') + "END";
  // longError is 27 + 60000 + 3 = 60030 bytes. Its head is the first 3072 bytes (the 27-byte
  // "failed to import PFX: BEGIN" plus 3045 'x') and its tail the last 3072 (3069 'x' plus "END").
  // The marker names the 60030 − 6144 = 53886 bytes between them.
  const std::string shortened = "failed to import PFX: BEGIN" + std::string(3072 - 27, 'x') + "\n... " +
                                std::to_string(longError.size() - 6144) + " bytes left out ...\n" +
                                std::string(3072 - 3, 'x') + "END";
  // The second case sits at exactly 6144 bytes, so only longer errors are cut.
  struct Case {
    std::string error, reported;
  } cases[] = {
      {longError, shortened}, {std::string(6144, 'e'), std::string(6144, 'e')},  // up to 6 KiB: whole
  };
  for (const auto& c : cases) {
    config::CertificateConfig entry;
    entry.Installations.push_back({"web", "iis", {{"fail", c.error}}});
    FakeTable table;
    FakeTimer clock;
    // An empty location and held status: only the planned failure decides the outcome.
    auto report = installAll(entry, {{}, {}, {}, clock.now}, table.rows(), clock);
    ASSERT_EQ(report.InstallationsResults.size(), 1u);
    EXPECT_EQ(report.InstallationsResults[0].Message, "IIS install failed: " + c.error);
    // The report error has no "IIS install failed: " prefix and is shortened; the result message
    // above is neither.
    EXPECT_EQ(report.Error, c.reported);
  }
}

TEST(Installs, DurationsPerInstallationAndForTheWholeTask) {
  config::CertificateConfig entry{1, {{"slow", "apache", {}}, {"quick", "apache", {}}}};
  FakeTimer clock;
  std::vector<types::Type> table{{{.type = "apache"},
                                  [&clock](const context::Context&, const config::Installation& inst,
                                           const store::StoreLocation&) -> util::Result<std::string> {
                                    // Sleeping on the virtual clock advances it exactly, so the
                                    // results get 60 ms and 2 ms.
                                    clock.SleepFor(inst.ID == "slow" ? 60ms : 2ms);
                                    return std::string();
                                  },
                                  "Apache install failed: "}};
  // The task began a second before the installations: download and storing count too.
  const Clock::time_point start = clock.now;
  // The clock moves a second between the task's start and installAll. This stands for the download
  // and storing time the whole-task duration must include.
  clock.SleepFor(1s);
  auto report = installAll(entry, {{}, {}, {}, start}, table, clock);
  ASSERT_EQ(report.InstallationsResults.size(), 2u);
  EXPECT_EQ(report.InstallationsResults[0].DurationMs, 60);
  EXPECT_EQ(report.InstallationsResults[1].DurationMs, 2);
  // The summary duration runs from Downloaded's start time: 1000 + 60 + 2 = 1062 ms.
  EXPECT_EQ(report.Summary->DurationMs, 1062);
}

// The agent's own table: each type reaches its real installer, which fails
// before touching anything without its keys, and the result names the type in front of the error.
TEST(Installs, TheAgentTableRunsEachTypesInstallerAndPrefixesItsFailure) {
  // Each real installer's complaint about the config key it lacks, preceded by its type's prefix,
  // whose case differs between types ("Apache" versus "nginx").
  struct Row {
    std::string type, message;
  } rows[] = {
      {"apache", "Apache install failed: missing key_path in installation config"},
      {"nginx", "nginx install failed: missing fullchain_path in installation config"},
      {"files",
       "files install failed: missing one of cert_path, chain_path, fullchain_path, key_path, pfx_path, "
       "combined_path, pkcs12_path in installation config"},
      {"command", "command install failed: missing command in installation config"},
  };
  config::CertificateConfig entry;
  entry.ID = 7;
  // Every installation gets an empty config, so each real installer fails on its missing key.
  for (const auto& row : rows) entry.Installations.push_back({"a-" + row.type, row.type, {}});
  FakeTimer clock;
  auto report = installAll(entry, {{}, {}, {}, clock.now}, types::Table(), clock);
  ASSERT_EQ(report.InstallationsResults.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(report.InstallationsResults[i].Type, rows[i].type);
    EXPECT_EQ(report.InstallationsResults[i].Message, rows[i].message);
  }
  ASSERT_TRUE(report.Summary.has_value());
  // All four fail, with no success.
  EXPECT_EQ(report.Summary->Failed, 4);
  // The report's error is the last failure without the prefix.
  EXPECT_EQ(report.Error, rows[3].message.substr(rows[3].message.find(": ") + 2));
}

// A file the store could not write: the location carries its reason to every installer, which
// fails with it when it needs that file (each installer's own tests show where it looks).
TEST(Installs, TheStoresReasonsReachEveryInstaller) {
  store::StoreLocation location{"/s/cert.pem", "/s/chain.pem", "/s/fullchain.pem", "/s/cert.pfx", "/k/key.key", "/s/b"};
  // Absent maps a path the store did not write to the reason why. Here only the PFX is missing.
  location.Absent = {{"/s/cert.pfx", "no PFX built: write /s/cert.pem: no space left on device"}};
  std::vector<types::Type> table{{{.type = "iis"},
                                  [](const context::Context&, const config::Installation&,
                                     const store::StoreLocation& l) -> util::Result<std::string> {
                                    // Stored yields Absent's reason for PFXFile, and TRY returns
                                    // it as this installer's failure.
                                    TRY(store::Stored(l, l.PFXFile));
                                    return std::string();
                                  },
                                  "IIS install failed: "},
                                 {{.type = "apache"},
                                  [](const context::Context&, const config::Installation&,
                                     const store::StoreLocation& l) -> util::Result<std::string> {
                                    // CertFile is not in Absent, so this row goes on. The text it
                                    // returns becomes its result message even on success.
                                    TRY(store::Stored(l, l.CertFile));
                                    return std::string("said on success");
                                  },
                                  "Apache install failed: "}};
  config::CertificateConfig entry{1, {{"web", "iis", {}}, {"api", "apache", {}}}};
  FakeTimer clock;
  auto report = installAll(entry, {location, {}, {}, clock.now}, table, clock);
  ASSERT_EQ(report.InstallationsResults.size(), 2u);
  EXPECT_EQ(report.InstallationsResults[0].Message,
            "IIS install failed: no PFX built: write /s/cert.pem: no space left on device");
  EXPECT_EQ(report.InstallationsResults[1].Message, "said on success");
  // The report error is the store's reason without the IIS prefix.
  EXPECT_EQ(report.Error, "no PFX built: write /s/cert.pem: no space left on device");
}

// Three shapes of oversized report: two 5 MB messages, forty 64 KiB ones, and forty 64 KiB runs of
// a control byte, which JSON escapes as six bytes each.
TEST(Installs, AReportStaysUnder256KiBWithEveryMessageCutEvenly) {
  struct Case {
    const char* name;
    int count;
    std::string longMessage;
  } cases[] = {
      {"two of 5 MB", 2, std::string(5'000'000, 'x')},
      {"forty of 64 KiB", 40, std::string(65536, 'y')},
      {"escapes make JSON six times longer", 40, std::string(65536, '\x01')},
  };
  for (const auto& c : cases) {
    task::TaskResponse resp;
    resp.Status = "failed";
    resp.Report.Error = "e";
    // A short first result must come through untouched while the long ones after it are cut.
    resp.Report.InstallationsResults.push_back({"short", "iis", 5, "IIS install failed: short"});
    for (int k = 0; k < c.count; ++k) {
      resp.Report.InstallationsResults.push_back({"i" + std::to_string(k), "iis", 5, c.longMessage});
    }
    // boundReport changes the response in place; the size is then checked on the JSON it would
    // send.
    manager::boundReport(resp);
    const std::string json = task::ToJson(resp);
    EXPECT_LT(json.size(), 256u * 1024) << c.name;
    // The lower bound makes sure the cut uses the available room rather than throwing most of it
    // away.
    EXPECT_GT(json.size(), 128u * 1024) << c.name;  // the room is used, not thrown away
    EXPECT_EQ(resp.Report.InstallationsResults[0].Message, "IIS install failed: short") << c.name;
    const std::string& first = resp.Report.InstallationsResults[1].Message;
    for (int k = 1; k <= c.count; ++k) {
      const std::string& m = resp.Report.InstallationsResults[k].Message;
      // Messages of equal length are cut to the same text, so none gets more room than another.
      EXPECT_EQ(m, first) << c.name;  // all cut alike
      EXPECT_NE(m.find(" bytes left out ...\n"), std::string::npos) << c.name;
    }
    // What is kept and what the marker says was left out add up to the whole message.
    auto open = first.find("\n... "), close = first.find(" bytes left out");
    ASSERT_NE(open, std::string::npos);
    // The number starts 5 bytes after "\n... " and ends at " bytes left out".
    const std::uint64_t leftOut = std::stoull(first.substr(open + 5, close - open - 5));
    // kept is the message length minus the marker, measured from "\n... " through the closing
    // "...\n".
    const std::size_t kept = first.size() - (first.find("...\n", close) + 4 - open);
    // Kept bytes plus the bytes the marker counts must equal the original length, e.g. 5,000,000
    // for the first case.
    EXPECT_EQ(leftOut + kept, c.longMessage.size()) << c.name;
  }
  // A report that fits is left alone.
  task::TaskResponse small;
  // 100000 bytes alone serialize well under 256 KiB, so nothing is cut.
  small.Report.InstallationsResults.push_back({"a", "iis", 1, std::string(100000, 'z')});
  manager::boundReport(small);
  EXPECT_EQ(small.Report.InstallationsResults[0].Message.size(), 100000u);
}

// Very many results: the first ones stay whole and the rest fold into one trailing summary result.
// Case "whole" is the expected number kept; 0 means either nothing is summed up, or, for long ids,
// a count checked by range.
TEST(Installs, AReportOfThousandsOfResultsKeepsTheFirstAndSumsUpTheRest) {
  struct Case {
    const char* name;
    int count;
    std::size_t idBytes;
    std::size_t messageBytes;
    std::size_t whole;  // results kept whole (0: all, nothing summed up)
  } cases[] = {
      {"3000 failed", 3000, 8, 100, 1000},
      {"long ids take the room", 3000, 2000, 100, 0},
      {"a thousand and one with long messages", 1001, 8, 600, 1000},
      {"under the limit: all", 900, 8, 100, 0},
  };
  for (const auto& c : cases) {
    task::TaskResponse resp;
    resp.Status = "failed";
    resp.Report.Error = "last";
    std::int64_t failed = 0;
    for (int k = 0; k < c.count; ++k) {
      std::string id = std::to_string(k);
      // Ids are padded on the left with 'i' to idBytes, e.g. k = 42 with 8 bytes gives "iiiiii42".
      id.insert(0, c.idBytes > id.size() ? c.idBytes - id.size() : 0, 'i');
      // Every third installation succeeded.
      const bool ok = k % 3 == 0;
      failed += ok ? 0 : 1;
      std::string message = "files install failed: config test failed: exit status 1 " + std::to_string(k) + "\n";
      // resize pads with 'm' or cuts to exactly messageBytes, so every failure message has the
      // same length.
      message.resize(c.messageBytes, 'm');
      resp.Report.InstallationsResults.push_back({id, "files", 2, ok ? "" : message});
    }
    // A copy of the results before the call, for comparing ids, messages and the summarized tail.
    const auto before = resp.Report.InstallationsResults;
    manager::boundReport(resp);
    const auto& got = resp.Report.InstallationsResults;
    EXPECT_LT(task::ToJson(resp).size(), 256u * 1024) << c.name;
    // Only short-id cases with nothing to sum up take this branch; the long-id case has whole 0
    // but is summarized.
    if (c.whole == 0 && c.idBytes < 100) {
      EXPECT_EQ(got.size(), before.size()) << c.name;
      continue;
    }
    // The last result is the summary, so all before it were kept.
    const std::size_t whole = got.size() - 1;
    if (c.whole > 0) {
      EXPECT_EQ(whole, c.whole) << c.name;
    }
    // Long ids: as many as fit in half the report, whole.
    if (c.idBytes >= 100) {
      EXPECT_TRUE(whole > 40 && whole < 70) << c.name << " " << whole;
    }
    for (std::size_t k = 0; k < whole; ++k) EXPECT_EQ(got[k].ID, before[k].ID) << c.name;
    EXPECT_EQ(got[0].Message, before[0].Message);
    // A kept message may itself be cut, but its start survives.
    EXPECT_TRUE(got[1].Message.starts_with(before[1].Message.substr(0, 60))) << got[1].Message;
    std::int64_t leftFailed = 0;
    for (std::size_t k = whole; k < before.size(); ++k) leftFailed += before[k].Message.empty() ? 0 : 1;
    const auto& last = got.back();
    EXPECT_EQ(last.ID, "") << c.name;
    EXPECT_EQ(last.Type, "") << c.name;
    // The summary's DurationMs sums the left-out results' durations, 2 ms each.
    EXPECT_EQ(last.DurationMs, static_cast<std::int64_t>(2 * (before.size() - whole))) << c.name;
    // With 3000 results and 1000 kept, 2000 are left out. Among k = 1000…2999, 666 are multiples
    // of 3 (successes), so the message reads "2000 more installation results left out of this
    // report, 1334 of them failed". The 1001 case gives the singular "1 more installation result …
    // 1 of them failed".
    EXPECT_EQ(last.Message, std::to_string(before.size() - whole) + " more installation result" +
                                (before.size() - whole == 1 ? "" : "s") + " left out of this report, " +
                                std::to_string(leftFailed) + " of them failed")
        << c.name;
    EXPECT_GT(leftFailed, 0) << c.name;
  }
}

}  // namespace
