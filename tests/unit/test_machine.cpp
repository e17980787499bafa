// The native Windows installers (rdp, sqlserver, ldaps) on a machine of the test's own: a
// registry, stores, key containers and services in memory that record what they were asked and
// fail where a test says. The real parts are proved under Wine (tests/wine/test_native.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/check/targets.hpp"
#include "app/installers/ldaps/ldaps.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/installers/rdp/rdp.hpp"
#include "app/installers/sqlserver/sqlserver.hpp"
#include "app/installers/types/types.hpp"
#include "app/journal/journal.hpp"
#include "app/status/status_internal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using certstore::Store;

// A certificate whose common name is dc1.example.com (the thumbprint is the test machine's).
constexpr const char* kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBiTCCAS+gAwIBAgIUYS3udJ4v7pMgiRhDnS7D+X/zKgswCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPZGMxLmV4YW1wbGUuY29tMB4XDTI2MTIxODAwMDAzOVoXDTI2
MTIxOTAwMDAzOVowGjEYMBYGA1UEAwwPZGMxLmV4YW1wbGUuY29tMFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEltLPoRpqcXcAFlvZlWlXMxbS+i++mX7pgy09TBx3
rQK/GeuP5KwZ2dmlBVEZ/PyAJd00vxNO3Nyb/tNM3564BqNTMFEwHQYDVR0OBBYE
FHhvDvQ6sd1awbF2lx5zdeleze+QMB8GA1UdIwQYMBaAFHhvDvQ6sd1awbF2lx5z
deleze+QMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIge7U6Ii/+
v4c3GdoGZRdYncyd3QWgITk0f0qAM1UlzcECIQD8r+wE8KXYKsMgQYKhz2Rlx+Oo
dMUV6YpajIiebYbDKw==
-----END CERTIFICATE-----
)";
// kNew is the thumbprint TestMachine reports for every certificate and adds to a store; kOld is
// the previous certificate that SetUp binds everywhere. Each is 40 hex digits, 20 bytes.
constexpr const char* kNew = "AB12AB12AB12AB12AB12AB12AB12AB12AB12AB12";
constexpr const char* kOld = "0011223344556677889900112233445566778899";

// Turns each pair of hex digits into one byte, e.g. "AB12" into the two bytes 0xAB, 0x12; a digit
// that is not hex makes std::stoi throw.
std::string bytesOf(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// An in-memory machine::Machine: the registry, certificate stores, key containers and services
// live in plain maps that tests set up and inspect, and one named operation can be made to fail
// once.
class TestMachine final : public machine::Machine {
 public:
  // Registry values keyed by (key path, value name).
  std::map<std::pair<std::string, std::string>, registry::Value> values;
  std::set<std::string> keys;                                  // registry keys that exist without values
  std::map<Store, std::map<std::string, std::string>> stores;  // thumbprint -> subject
  // Key containers, named by the thumbprint ImportKey was given.
  std::set<std::string> containers;
  // Each GrantKeyRead call as (container, account), in call order.
  std::vector<std::pair<std::string, std::string>> grants;
  std::map<std::string, std::string> services;  // name -> account
  // Names of the services restarted, in order.
  std::vector<std::string> restarts;
  int renewals = 0;
  std::string failOn;  // the operation that fails: "ImportKey", "Add", "Grant", "WriteValue", "Restart", "Renew"
  // Runs at the start of RestartService and RenewDirectoryCertificate, before any failure, so a
  // test can look at what exists while the last step runs.
  std::function<void()> duringLast;

  // Clears failOn on the first match, so the rollback that follows a failure can repeat the same
  // operation and succeed.
  util::Status maybeFail(const std::string& op) {
    // One failure: putting back what went before must work.
    if (failOn == op) {
      failOn.clear();
      return util::Fail(op + " refused");
    }
    return {};
  }
  // The certificate text is ignored: every certificate has the thumbprint kNew.
  util::Result<std::string> Thumbprint(std::string_view) override { return std::string(kNew); }
  util::Result<registry::Value> ReadValue(const std::string& key, const std::string& name) override {
    auto it = values.find({key, name});
    // A value not present reads as a default-constructed registry::Value rather than as an error.
    return it == values.end() ? registry::Value{} : it->second;
  }
  util::Status WriteValue(const std::string& key, const std::string& name, const registry::Value& v) override {
    // Only writes of a present value can fail; a write of an absent value erases the entry, so
    // putting back a value that was missing before always succeeds.
    if (v.exists) TRY(maybeFail("WriteValue"));
    if (v.exists) {
      values[{key, name}] = v;
    } else {
      values.erase({key, name});
    }
    return {};
  }
  // A key exists if it was listed in keys or if any value lies directly under it.
  util::Result<bool> KeyExists(const std::string& key) override {
    if (keys.count(key)) return true;
    for (const auto& [at, v] : values) {
      if (at.first == key) return true;
    }
    return false;
  }
  // Returns, sorted and without duplicates, every path below key with the key and its backslash
  // cut off; for key "A" and a value at "A\B\C" that is "B\C", not only the direct child.
  util::Result<std::vector<std::string>> SubKeys(const std::string& key) override {
    std::set<std::string> out;
    for (const auto& [at, v] : values) {
      if (at.first.starts_with(key + "\\")) out.insert(at.first.substr(key.size() + 1));
    }
    return std::vector<std::string>(out.begin(), out.end());
  }
  util::Result<std::vector<std::string>> ValueNames(const std::string& key) override {
    std::vector<std::string> out;
    for (const auto& [at, v] : values) {
      if (at.first == key) out.push_back(at.second);
    }
    return out;
  }
  // Only the container name, the third argument, is kept; the key material is not looked at.
  util::Status ImportKey(std::string_view, std::string_view, const std::string& t) override {
    TRY(maybeFail("ImportKey"));
    containers.insert(t);
    return {};
  }
  util::Result<bool> ContainerExists(const std::string& t) override { return containers.count(t) > 0; }
  util::Status RemoveKey(const std::string& t) override {
    containers.erase(t);
    return {};
  }
  util::Status GrantKeyRead(const std::string& t, const std::string& account) override {
    TRY(maybeFail("Grant"));
    grants.emplace_back(t, account);
    return {};
  }
  // The failure name depends on the store, "AddMy" or "AddDirectory", so a test can fail an add to
  // either store alone. The added certificate is always kNew for dc1.example.com.
  util::Result<std::string> Add(Store s, std::string_view) override {
    TRY(maybeFail(s == Store::machineMy ? "AddMy" : "AddDirectory"));
    stores[s][kNew] = "dc1.example.com";
    return std::string(kNew);
  }
  // operator[] creates an empty store on first use, so listing an unknown store yields an empty
  // list.
  util::Result<std::vector<certstore::Entry>> List(Store s) override {
    std::vector<certstore::Entry> out;
    for (const auto& [t, subject] : stores[s]) out.push_back({t, subject});
    return out;
  }
  util::Result<bool> Contains(Store s, const std::string& t) override { return stores[s].count(t) > 0; }
  util::Status Remove(Store s, const std::string& t) override {
    stores[s].erase(t);
    return {};
  }
  util::Result<bool> ServiceExists(const std::string& name) override { return services.count(name) > 0; }
  // An unknown service fails with a message naming it, as ServiceExists would have said false.
  util::Result<std::string> ServiceAccount(const std::string& name) override {
    auto it = services.find(name);
    if (it == services.end()) return util::Fail("open service " + name + ": no such service");
    return it->second;
  }
  // The timeout is ignored; duringLast runs even when this restart is then refused.
  util::Status RestartService(const std::string& name, std::chrono::milliseconds) override {
    if (duringLast) duringLast();
    TRY(maybeFail("Restart"));
    restarts.push_back(name);
    return {};
  }
  // Counts successful renewals, so a test can tell whether the directory was asked.
  util::Status RenewDirectoryCertificate() override {
    if (duringLast) duringLast();
    TRY(maybeFail("Renew"));
    ++renewals;
    return {};
  }
};

// The SQL Server instance id that SetUp registers under the instance name TEST; kSqlKey is derived
// from this id.
const std::string kSqlId = "MSSQL16.TEST";
const std::string kSqlKey = machine::SqlNetLibKey(kSqlId);

class MachineTest : public testing::Test {
 protected:
  // Tests that loop over cases call SetUp again, which replaces the machine with a fresh one and
  // rewrites both files in the same folder.
  void SetUp() override {
    m = TestMachine();
    std::ofstream(dir.root() / "cert.pem") << kCertPem;
    // The key file's content does not matter: TestMachine's ImportKey ignores it.
    std::ofstream(dir.root() / "key.pem") << "KEY";
    location.CertFile = dir.path("cert.pem");
    location.PrivateKeyFile = dir.path("key.pem");
    // A machine with an SQL Server instance TEST, the previous certificate bound everywhere.
    m.values[{machine::kSqlInstancesKey, "TEST"}] = registry::String(kSqlId);
    // The SQL certificate value names kOld as text, while the RDP value below holds it as 20 raw
    // bytes.
    m.values[{kSqlKey, machine::kSqlCertificateValue}] = registry::String("0011223344556677889900112233445566778899");
    m.values[{machine::kRdpKey, machine::kRdpValue}] = registry::Binary(bytesOf(kOld));
    // The account that the SQL installer must grant read access to the new key.
    m.services["MSSQL$TEST"] = "NT Service\\MSSQL$TEST";
    m.stores[Store::machineMy][kOld] = "dc1.example.com";
    m.containers.insert(kOld);
  }
  // Runs one installation named "target" of the given type through machine::Run with this
  // fixture's task, stop, files and machine.
  util::Result<std::string> run(const std::string& type, std::map<std::string, std::string> cfg,
                                const machine::Planner& planner) {
    config::Installation inst{"target", type, std::move(cfg)};
    return machine::Run(context::Agent(task, stop), m, inst, location, planner);
  }
  journal::Task task;  // no folder: nothing is journaled
  stopping::Stop stop;
  unit_test::TempDir dir;
  store::StoreLocation location;
  TestMachine m;
};

// With no configuration, rdp binds kNew as raw bytes, grants the network service account, keeps
// the old certificate and container, and never touches the directory's store.
TEST_F(MachineTest, RdpBindsTheNewCertificateAndLeavesThePreviousByDefault) {
  ASSERT_TRUE(run("rdp", {}, rdp::MakePlan));
  const registry::Value bound = m.values[{machine::kRdpKey, machine::kRdpValue}];
  EXPECT_EQ(bound, registry::Binary(bytesOf(kNew)));
  EXPECT_TRUE(m.stores[Store::machineMy].count(kNew));
  EXPECT_TRUE(m.containers.count(kNew));
  using Grants = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(m.grants, (Grants{{kNew, "NT AUTHORITY\\NETWORK SERVICE"}}));
  EXPECT_TRUE(m.stores[Store::machineMy].count(kOld));
  EXPECT_TRUE(m.containers.count(kOld));
  EXPECT_TRUE(m.stores[Store::directoryService].empty());
}

// SQL Server takes the thumbprint as lower-case text and the instance's own service account gets
// read access.
TEST_F(MachineTest, SqlServerSetsTheLowerCaseThumbprintGrantsTheServiceAccountAndRestarts) {
  auto said = run("sqlserver", {{"instance", "TEST"}}, sqlserver::MakePlan);
  ASSERT_TRUE(said);
  EXPECT_EQ(registry::Text(m.values[{kSqlKey, "Certificate"}]), "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12");
  using Grants = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(m.grants, (Grants{{kNew, "NT Service\\MSSQL$TEST"}}));
  EXPECT_EQ(m.restarts, std::vector<std::string>{"MSSQL$TEST"});
  // An empty result means nothing more to report.
  EXPECT_EQ(*said, "");
}

// restart "no" skips the restart and the result says when the service will use the certificate.
TEST_F(MachineTest, SqlServerWithoutRestartSaysSoInItsResult) {
  auto said = run("sqlserver", {{"instance", "TEST"}, {"restart", "no"}}, sqlserver::MakePlan);
  ASSERT_TRUE(said);
  EXPECT_TRUE(m.restarts.empty());
  EXPECT_EQ(*said,
            "service MSSQL$TEST was not restarted (restart: \"no\"): it uses the new certificate from its next start");
}

// A restart failing after the value is written is reported with the service name, and nothing is
// put back: the registry and the store keep the new certificate.
TEST_F(MachineTest, SqlServerFailedRestartIsReportedAndTheNewValueStays) {
  m.failOn = "Restart";
  auto st = run("sqlserver", {{"instance", "TEST"}}, sqlserver::MakePlan);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("restart service MSSQL$TEST: Restart refused"), std::string::npos);
  EXPECT_EQ(registry::Text(m.values[{kSqlKey, "Certificate"}]), "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12");
  EXPECT_TRUE(m.stores[Store::machineMy].count(kNew));
}

// An unknown instance name fails before any value, store, container or service changes.
TEST_F(MachineTest, AMissingSqlInstanceFailsNamingItBeforeAnythingChanges) {
  const auto before = m.values;
  auto st = run("sqlserver", {{"instance", "NOPE"}}, sqlserver::MakePlan);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("SQL Server instance \"NOPE\" is not installed"), std::string::npos);
  EXPECT_EQ(m.values, before);
  EXPECT_FALSE(m.stores[Store::machineMy].count(kNew));
  EXPECT_FALSE(m.containers.count(kNew));
  EXPECT_TRUE(m.restarts.empty());
}

TEST_F(MachineTest, AFailedStepPutsBackEveryValueAndCertificateBeforeIt) {
  // Each step fails in its own run; "AddMy" matches Add on the machine's My store.
  for (const std::string step : {"ImportKey", "AddMy", "Grant", "WriteValue"}) {
    SCOPED_TRACE(step);
    SetUp();
    const auto before = m.values;
    const auto storesBefore = m.stores;
    m.failOn = step;
    auto st = run("sqlserver", {{"instance", "TEST"}}, sqlserver::MakePlan);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("the previous registry values and certificates were put back"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(m.values, before);
    EXPECT_EQ(m.stores, storesBefore);
    // Rolling back also removes the new key container.
    EXPECT_FALSE(m.containers.count(kNew));
    EXPECT_TRUE(m.restarts.empty());
  }
}

// A task with a folder makes Run keep a journal there; duringLast reads it while the SQL restart,
// the last step, runs.
TEST_F(MachineTest, TheJournalNamesEveryPreviousValueAndAddedCertificateWhileTheLastStepRuns) {
  task = journal::Task{42, 7, dir.path("journal"), ""};
  std::optional<journal::Entry> seen;
  m.duringLast = [&] {
    // Decodes every file in the folder; the last one read is the one checked.
    for (const auto& f : std::filesystem::directory_iterator(dir.root() / "journal")) {
      seen = *journal::Decode(*fs::ReadFile(unit_test::u8text(f.path())));
    }
  };
  ASSERT_TRUE(run("sqlserver", {{"instance", "TEST"}}, sqlserver::MakePlan));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->ended);
  // Only the SQL certificate value is recorded, with its previous text naming kOld.
  ASSERT_EQ(seen->values.size(), 1u);
  EXPECT_EQ(seen->values[0].key, kSqlKey);
  EXPECT_EQ(seen->values[0].previous, registry::String("0011223344556677889900112233445566778899"));
  ASSERT_EQ(seen->stores.size(), 2u);
  EXPECT_EQ(seen->stores[0].store, "");  // the key container
  // The container for kNew did not exist before, so undoing means removing it.
  EXPECT_FALSE(seen->stores[0].existed);
  EXPECT_EQ(seen->stores[1].store, "My");
  EXPECT_EQ(seen->stores[1].thumbprint, kNew);
  // Once the installation has ended its journal goes.
  EXPECT_TRUE(std::filesystem::is_empty(dir.root() / "journal"));
}

// With remove_previous the old certificate goes from the My store and its container unless a
// registry value, an http.sys binding or the directory's store still refers to kOld.
TEST_F(MachineTest, RemovePreviousRemovesTheOldCertificateUnlessSomethingStillNamesIt) {
  struct Case {
    std::string name;
    std::function<void(TestMachine&)> arrange;
    bool removed;
  };
  const std::string binding = std::string(machine::kHttpBindingKeys[0]) + "\\0.0.0.0:443";
  const std::vector<Case> cases = {
      {"nothing else",
       [](TestMachine& t) {
         // SetUp's SQL value is the one other reference to kOld, so erasing it leaves nothing
         // naming the old certificate.
         t.values.erase({kSqlKey, "Certificate"});
       },
       true},
      {"an SQL Server instance", [](TestMachine&) {}, false},
      {"an http.sys binding",
       [&](TestMachine& t) {
         t.values.erase({kSqlKey, "Certificate"});
         t.values[{binding, "SslCertHash"}] = registry::Binary(bytesOf(kOld));
       },
       false},
      {"the directory's store",
       [](TestMachine& t) {
         t.values.erase({kSqlKey, "Certificate"});
         t.stores[Store::directoryService][kOld] = "dc1.example.com";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(m);
    auto said = run("rdp", {{"remove_previous", "true"}}, rdp::MakePlan);
    ASSERT_TRUE(said);
    // Store entry and container go together: both removed, or both kept.
    EXPECT_EQ(m.stores[Store::machineMy].count(kOld) == 0, c.removed);
    EXPECT_EQ(m.containers.count(kOld) == 0, c.removed);
    EXPECT_TRUE(m.stores[Store::machineMy].count(kNew));
    // The result says which of the two happened.
    EXPECT_NE(said->find(c.removed ? "was removed" : "was kept"), std::string::npos) << *said;
  }
}

// location.Absent pairs a missing file with the reason the store gave; Run reports that reason as
// it stands, before changing anything.
TEST_F(MachineTest, AFileTheStoreLeftAbsentFailsWithTheStoresReasonBeforeAnythingChanges) {
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "key" : "certificate");
    SetUp();
    const std::string& file = key ? location.PrivateKeyFile : location.CertFile;
    // Each case deletes one of the two files that SetUp wrote.
    std::filesystem::remove(unit_test::u8path(file));
    const std::string reason = key ? "the server's private key does not match the certificate; no key for this "
                                     "certificate is stored"
                                   : "certificate not stored: no space left on device";
    location.Absent = {{file, reason}};
    const auto before = m.values;
    auto st = run("rdp", {}, rdp::MakePlan);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), reason);
    EXPECT_EQ(m.values, before);
    EXPECT_FALSE(m.stores[Store::machineMy].count(kNew));
  }
}

// Without the directory key the ldaps installer fails before adding a certificate or asking for a
// renewal.
TEST_F(MachineTest, LdapsNeedsADirectoryService) {
  auto st = run("ldaps", {}, ldaps::MakePlan);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("find the directory service"), std::string::npos);
  EXPECT_FALSE(m.stores[Store::machineMy].count(kNew));
  EXPECT_EQ(m.renewals, 0);
}

// With remove_previous, only the directory-store certificate with the same subject as the new one,
// dc1.example.com, is replaced; the one for other.example.com stays. With the SQL and RDP values
// erased, nothing names kOld, so it leaves the My store too.
TEST_F(MachineTest, LdapsFillsBothStoresAsksTheDirectoryAndReplacesItsCertificateOfTheSameName) {
  m.keys.insert(ldaps::kDirectoryKey);
  m.values.erase({kSqlKey, "Certificate"});
  m.values.erase({machine::kRdpKey, machine::kRdpValue});
  m.stores[Store::directoryService][kOld] = "dc1.example.com";
  m.stores[Store::directoryService]["FFFF000000000000000000000000000000000000"] = "other.example.com";
  ASSERT_TRUE(run("ldaps", {{"remove_previous", "yes"}}, ldaps::MakePlan));
  // The directory is asked exactly once to take the new certificate.
  EXPECT_EQ(m.renewals, 1);
  EXPECT_TRUE(m.stores[Store::machineMy].count(kNew));
  EXPECT_TRUE(m.stores[Store::directoryService].count(kNew));
  EXPECT_FALSE(m.stores[Store::directoryService].count(kOld));
  EXPECT_FALSE(m.stores[Store::machineMy].count(kOld));
  EXPECT_TRUE(m.stores[Store::directoryService].count("FFFF000000000000000000000000000000000000"));
}

// A failed renewal is reported, and the certificate already added stays in the directory's store.
TEST_F(MachineTest, AFailedDirectoryRequestLeavesTheCertificateInItsStores) {
  m.keys.insert(ldaps::kDirectoryKey);
  m.failOn = "Renew";
  auto st = run("ldaps", {}, ldaps::MakePlan);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("ask the directory service to take the new certificate"), std::string::npos);
  EXPECT_TRUE(m.stores[Store::directoryService].count(kNew));
}

// The SQL value is set to kNew in lower case and the directory store holds kOld, so each target's
// in-use thumbprint can be compared with the stored certificate's.
TEST_F(MachineTest, StatusShowsWhatEachTargetUsesAgainstTheStoredCertificate) {
  m.values[{kSqlKey, "Certificate"}] = registry::String("ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12");
  m.stores[Store::directoryService][kOld] = "dc1.example.com";
  config::CertificateConfig entry{7,
                                  {{"rdp-1", "rdp", {}},
                                   {"sql", "sqlserver", {{"instance", "TEST"}}},
                                   {"gone", "sqlserver", {{"instance", "NOPE"}}},
                                   {"dc", "ldaps", {}},
                                   {"web", "iis", {{"site", "x"}}}}};
  auto got = status::WindowsBindings(m, entry, location.CertFile);
  // The iis entry yields no row, leaving four: rdp, sql, gone and dc, in that order.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].inUse, kOld);
  // rdp still binds kOld from SetUp while kNew is stored, so it drifts.
  EXPECT_TRUE(got[0].Drift());
  EXPECT_EQ(got[1].inUse, kNew);
  // The lower-case SQL value matches kNew, so there is no drift.
  EXPECT_FALSE(got[1].Drift());
  EXPECT_EQ(got[2].error, "SQL Server instance \"NOPE\" is not installed");
  // A target that cannot be read carries an error and counts as no drift.
  EXPECT_FALSE(got[2].Drift());
  // The directory's store holds an older certificate of the same name.
  EXPECT_EQ(got[3].inUse, kOld);
  EXPECT_EQ(got[3].stored, kNew);
  EXPECT_TRUE(got[3].Drift());
}

// Where certstore::Available() is false, the native types are refused by name; where it is true,
// their keys are checked like any other type's.
TEST(MachineCheck, TheNativeTypesAreJudgedOnWindowsAndRefusedElsewhere) {
  const config::Installation sql{"sql", "sqlserver", {{"restart", "later"}}};
  const config::Installation rdp{"rdp", "rdp", {}};
  if (certstore::Available()) {
    EXPECT_EQ(
        check::InstallationProblems(types::Rules(), sql),
        (std::vector<std::string>{"\"restart\" must be \"true\" or \"false\", not \"later\"", "missing \"instance\""}));
    EXPECT_TRUE(check::InstallationProblems(types::Rules(), rdp).empty());
  } else {
    for (const auto* inst : {&sql, &rdp}) {
      EXPECT_EQ(check::InstallationProblems(types::Rules(), *inst),
                std::vector<std::string>{"installer type \"" + inst->Type + "\" works on Windows only"});
    }
  }
}

TEST(MachineFlags, YesOrNoKeysAreReadStrictly) {
  config::Installation inst{"x", "rdp", {{"remove_previous", "maybe"}}};
  // Only "true" and "false" are accepted for a present key; "maybe" is an error naming the key and
  // value.
  auto v = machine::Flag(inst, "remove_previous", false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "\"remove_previous\" must be \"true\" or \"false\", not \"maybe\"");
  // An absent key gives the default passed in.
  EXPECT_EQ(machine::Flag(inst, "restart", true), true);
}

TEST(MachineValues, ThumbprintsAreReadFromBinaryAndTextValues) {
  // A binary value of 20 bytes reads back as 40 upper-case hex digits.
  EXPECT_EQ(machine::ThumbprintIn(registry::Binary(bytesOf(kOld))), kOld);
  // Text is read without case or spaces, so the lower-case spaced form gives kNew in upper case.
  EXPECT_EQ(machine::ThumbprintIn(registry::String("ab12ab12ab12ab12ab12 ab12ab12ab12ab12ab12")), kNew);
  EXPECT_EQ(machine::ThumbprintIn(registry::String("not one")), "");
  // Text that is not a thumbprint and a binary value of the wrong length both give an empty
  // string.
  EXPECT_EQ(machine::ThumbprintIn(registry::Binary("short")), "");
  // registry::Text returns UTF-8 text unchanged, multi-byte characters included.
  EXPECT_EQ(registry::Text(registry::String("h\xc3\xa9 \xf0\x9f\x94\x91")), "h\xc3\xa9 \xf0\x9f\x94\x91");
}

}  // namespace

namespace {

// Encoding then decoding a journal entry keeps every registry value and store entry, even bytes
// such as NUL, newline, 0xff and '%' and an absent previous value.
TEST(MachineJournal, RegistryValuesAndCertificatesSurviveTheJournalText) {
  journal::Entry e;
  e.task = {3, 4, "", ""};
  e.installationId = "sql";
  e.installationType = "sqlserver";
  e.values = {{"SOFTWARE\\A b\\%x", "Certificate", registry::Binary(std::string("\0\n\xff%", 4))},
              {"SYSTEM\\RDP", "SSLCertificateSHA1Hash", registry::Value{}},
              {"SOFTWARE\\S", "T", registry::String("\xc3\xa9")}};
  // A store of "" stands for a key container, as Targets shows below.
  e.stores = {{"", kNew, false}, {"NTDS\\My", kOld, true}};
  auto back = journal::Decode(journal::Encode(e));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->values.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(back->values[k].key, e.values[k].key);
    EXPECT_EQ(back->values[k].name, e.values[k].name);
    EXPECT_EQ(back->values[k].previous, e.values[k].previous);
  }
  ASSERT_EQ(back->stores.size(), 2u);
  EXPECT_EQ(back->stores[1].store, "NTDS\\My");
  EXPECT_EQ(back->stores[1].thumbprint, kOld);
  EXPECT_TRUE(back->stores[1].existed);
  EXPECT_FALSE(back->stores[0].existed);
  // Targets lists registry values under HKLM first, then containers and certificates, in the order
  // recorded.
  EXPECT_EQ(journal::Targets(*back),
            "HKLM\\SOFTWARE\\A b\\%x value Certificate, HKLM\\SYSTEM\\RDP value SSLCertificateSHA1Hash, "
            "HKLM\\SOFTWARE\\S value T, key container " +
                std::string(kNew) + ", certificate " + kOld + " in store NTDS\\My");

  auto bad = journal::Decode("vastrel-journal 1\nregistry K\nprevious 3:0g\nend\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "line 3: bad registry value");
}

}  // namespace
