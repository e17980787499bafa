#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/installers/iis/iis_internal.hpp"
#include "app/installers/types/types.hpp"
#include "scripted_runner.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

using namespace installer_test;

// The command texts, written out independently of the installer's code.
const std::string kModule = "Import-Module WebAdministration -ErrorAction Stop";

std::string siteProbe(const std::string& site) {
  return "\n\t\t\t" + kModule + "\n\t\t\t(Get-Website -Name \"" + site + "\").Name\n\t\t";
}
std::string importCommand(const std::string& path) {
  return "$cert = Import-PfxCertificate -FilePath \"" + path +
         "\" -CertStoreLocation \"Cert:\\LocalMachine\\My\"; Write-Output $cert.Thumbprint";
}
std::string bindingsQuery(const std::string& site) {
  return "\n\t\t" + kModule + "\n\t\tGet-WebBinding -Name \"" + site + "\" -Protocol https | ConvertTo-Json\n\t";
}
std::string assignment(const std::string& site, const std::string& port, const std::string& host,
                       const std::string& thumbprint) {
  return "\n\t\t" + kModule + "\n\n\t\t$binding = Get-WebBinding -Name \"" + site +
         "\" -Protocol https |\n\t\t\tWhere-Object {\n\t\t\t\t$_.bindingInformation -like \"*:" + port + ":" + host +
         "\"\n\t\t\t}\n\n\t\tif ($null -eq $binding) {\n\t\t\tthrow \"HTTPS binding not found\"\n\t\t}\n\n"
         "\t\t$binding.AddSslCertificate(\n\t\t\t\"" +
         thumbprint + "\",\n\t\t\t\"MY\"\n\t\t)\n\t";
}

std::string everySiteBindings() {
  return "\n\t\t" + kModule +
         "\n\t\t$found = @(Get-Website | ForEach-Object {\n\t\t\t$site = $_.Name\n"
         "\t\t\t$_.bindings.Collection | Where-Object { $_.protocol -eq \"https\" } | ForEach-Object {\n"
         "\t\t\t\t[pscustomobject]@{ site = $site; bindingInformation = $_.bindingInformation; "
         "certificateHash = $_.certificateHash }\n\t\t\t}\n\t\t})\n"
         "\t\tConvertTo-Json -InputObject $found -Compress\n\t";
}

// The log lines of a run that gets as far as each step.
const std::string kValidated = "[info] 🔍 Validating IIS installation...\n[info] ✅ IIS installation validated\n";
const std::string kSite = "Default Web Site";
const std::string kFound = kValidated + "[info] ✅ IIS site 'Default Web Site' found\n";
const std::string kImported =
    kFound + "[info] 📦 Importing PFX certificate...\n" + "[info] ✅ Certificate imported. Thumbprint: AB12CD\n";
const std::string kSearched = kImported + "[info] 🔍 Searching HTTPS bindings for site 'Default Web Site'...\n";

config::Installation installation(const std::string& site, const std::string& hostname) {
  config::Installation inst{"web-1", "iis", {}};
  if (!site.empty()) inst.Config["site"] = site;
  if (!hostname.empty()) inst.Config["hostname"] = hostname;
  return inst;
}

Outcome run(ScriptedRunner& script, const config::Installation& inst, const std::string& pfxPath) {
  return logged([&] { return iis::install(inst, withPfx(pfxPath), script.runner()); });
}

TEST(IisInstaller, EveryFailureGivesItsErrorAndLogLine) {
  const std::string lone = R"({"protocol":"https","bindingInformation":"*:443:www.example.com"})";
  const std::string notFound = "HTTPS binding not found\r\nAt line:10 char:4\r\n";
  const Chatty chatty;
  struct Case {
    std::string name, site, hostname;
    Pfx pfx;
    std::vector<runner::Result> answers;
    std::string error;  // "<pfx>" stands for the PFX path
    std::string log;
  };
  const Case cases[] = {
      {"module probe fails, before the site is read",
       "",
       "",
       Pfx::file,
       {fail("Import-Module : The specified module 'WebAdministration' was not loaded.\r\n")},
       "IIS is not installed: Import-Module : The specified module 'WebAdministration' was not loaded.\r\n",
       "[info] 🔍 Validating IIS installation...\n[error] ❌ IIS validation failed: exit status 1\n"},
      {"module probe times out",
       kSite,
       "",
       Pfx::file,
       {fail("", "Command timed out after 3m0s: powershell -Command " + kModule)},
       "IIS is not installed: ",
       "[info] 🔍 Validating IIS installation...\n[error] ❌ IIS validation failed: Command timed out after 3m0s: "
       "powershell -Command Import-Module WebAdministration -ErrorAction Stop\n"},
      {"site missing",
       "",
       "www.example.com",
       Pfx::file,
       {ok("")},
       "Missing 'site' in IIS installation config",
       kValidated + "[error] ❌ Missing 'site' in IIS installation config\n"},
      {"site probe fails",
       kSite,
       "",
       Pfx::file,
       {ok(""), fail("\r\nGet-Website : Access is denied.\r\n\r\n")},
       "Failed validating IIS site 'Default Web Site': Get-Website : Access is denied.",
       kValidated + "[error] ❌ Failed validating IIS site 'Default Web Site': Get-Website : Access is denied.\n"},
      {"site probe prints only white space",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok("\r\n\xC2\xA0\r\n")},
       "IIS site 'Default Web Site' not found",
       kValidated + "[error] ❌ IIS site 'Default Web Site' not found\n"},
      {"PFX path empty",
       kSite,
       "",
       Pfx::empty,
       {ok(""), ok("Default Web Site\r\n")},
       "invalid internal state: PFX file path is empty",
       kFound + "[error] Error validating pfx path: invalid internal state: PFX file path is empty\n"},
      {"PFX file missing",
       kSite,
       "",
       Pfx::missing,
       {ok(""), ok("Default Web Site\r\n")},
       "PFX file not found: <pfx>",
       kFound + "[error] Error validating pfx path: PFX file not found: <pfx>\n"},
      {"PFX file cannot be queried",
       kSite,
       "",
       Pfx::unreadable,
       {ok(""), ok("Default Web Site\r\n")},
       "cannot access PFX file: stat <pfx>: <reason>",
       kFound + "[error] Error validating pfx path: cannot access PFX file: stat <pfx>: <reason>\n"},
      {"import fails, output untrimmed",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok("Default Web Site\r\n"), fail("Import-PfxCertificate : The password you entered is incorrect.\r\n")},
       "failed to import PFX: Import-PfxCertificate : The password you entered is incorrect.\r\n",
       kFound + "[info] 📦 Importing PFX certificate...\n[error] ❌ PFX Certificate import failed: exit status 1\n"},
      {"import fails with 5 MB of output",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok("Default Web Site\r\n"), fail(chatty.output)},
       "failed to import PFX: " + chatty.quoted,
       kFound + "[info] 📦 Importing PFX certificate...\n[error] ❌ PFX Certificate import failed: exit status 1\n"},
      {"import prints nothing",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok("Default Web Site\r\n"), ok(" \r\n\t")},
       "failed to obtain certificate thumbprint",
       kFound + "[info] 📦 Importing PFX certificate...\n[error] ❌ Failed to obtain certificate thumbprint\n"},
      {"bindings query fails, output trimmed",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD\r\n"), fail("\r\nGet-WebBinding : Cannot find a site.\r\n", "exit status 1")},
       "failed to obtain IIS bindings: Get-WebBinding : Cannot find a site.",
       kSearched + "[error] ❌ Failed obtaining HTTPS bindings: exit status 1\n"},
      {"bindings query prints nothing",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD"), ok("\r\n")},
       "no HTTPS bindings found for IIS site 'Default Web Site'",
       kSearched + "[error] ❌ No HTTPS bindings found for IIS site: Default Web Site\n"},
      {"warning line ahead of the JSON",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD"), ok("WARNING: The names of some imported commands are unapproved.\r\n" + lone)},
       "Failed to parse IIS bindings JSON",
       kSearched + "[error] ❌ Failed to parse IIS bindings JSON\n"},
      {"host name set, no binding has it",
       kSite,
       "www.example.com",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD"),
        ok(R"([{"bindingInformation":"*:443:other.example.com"},{"bindingInformation":"*:443:"}])")},
       "HTTPS binding with hostname 'www.example.com' not found",
       kSearched +
           "[info] ✅ Found 2 HTTPS bindings\n[error] ❌ HTTPS binding with hostname 'www.example.com' not found\n"},
      {"host name empty, every binding has one",
       kSite,
       "",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD"), ok(lone)},
       "HTTPS binding without hostname not found",
       kSearched + "[info] ✅ Found 1 HTTPS bindings\n[error] ❌ HTTPS binding without hostname not found\n"},
      {"binding assignment fails",
       kSite,
       "www.example.com",
       Pfx::file,
       {ok(""), ok(kSite), ok("AB12CD"), ok(lone), fail(notFound)},
       "failed updating IIS SSL binding: HTTPS binding not found\r\nAt line:10 char:4",
       kSearched +
           "[info] ✅ Found 1 HTTPS bindings\n[info] 🔄 Assigning certificate to binding '*:443:www.example.com'\n"
           "[error] ❌ Failed assigning certificate to binding '*:443:www.example.com': exit status 1\n"
           "[error] ❌ Failed updating IIS bindings: failed updating IIS SSL binding: HTTPS binding not found\r\n"
           "At line:10 char:4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PfxDir dir;
    const std::string path = pfxPath(dir, c.pfx);
    ScriptedRunner script{c.answers, {}};
    expectFailure(run(script, installation(c.site, c.hostname), path), c.pfx, path, c.error, c.log);
    EXPECT_EQ(script.calls.size(), c.answers.size()) << "the first failure ends the installation";
  }
}

TEST(IisInstaller, ValuesReachPowerShellAsLiteralText) {
  PfxDir dir;
  // Every character that could end the quoted string or start a variable, sub-expression or escape.
  const std::string site = "Shop $env:X `n \"main\" \u201Cq\u201D \u201Elow\u201C $(calc)";
  const std::string escapedSite = "Shop `$env:X ``n `\"main`\" `\u201Cq`\u201D `\u201Elow`\u201C `$(calc)";
  ScriptedRunner script{{ok(""), ok(site + "\r\n"), ok("\r\n  AB12CD\r\n\r\n"),
                         ok(R"({"bindingInformation":"*:443:www.example.com","protocol":"https"})"), ok("")},
                        {}};
  auto [status, log, said] = run(script, installation(site, "www.example.com"), dir.pfx());
  ASSERT_TRUE(status) << status.error().message();
  script.expectThreeMinuteTimeouts();
  EXPECT_EQ(script.scripts(), (std::vector<std::string>{kModule, siteProbe(escapedSite), importCommand(dir.pfx()),
                                                        bindingsQuery(escapedSite),
                                                        assignment(escapedSite, "443", "www.example.com", "AB12CD")}));
  EXPECT_EQ(log, kValidated + "[info] ✅ IIS site '" + site + "' found\n[info] 📦 Importing PFX certificate...\n" +
                     "[info] ✅ Certificate imported. Thumbprint: AB12CD\n" +
                     "[info] 🔍 Searching HTTPS bindings for site '" + site + "'...\n" +
                     "[info] ✅ Found 1 HTTPS bindings\n" +
                     "[info] 🔄 Assigning certificate to binding '*:443:www.example.com'\n" +
                     "[info] ✅ Certificate assigned to binding '*:443:www.example.com'\n");

  // The PFX path, the port, the host name and the thumbprint are escaped the same way.
  std::string quotedPath = dir.write("we$ird `x\u201D.pfx");
  ScriptedRunner second{{ok(""), ok("x"), ok("T$1\"`"), ok(R"({"bindingInformation":"*:4$3:h\"`st"})"), ok("")}, {}};
  auto [status2, log2, said_status2] = run(second, installation("s", "H\"`ST"), quotedPath);
  ASSERT_TRUE(status2) << status2.error().message();
  auto texts = second.scripts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], importCommand(dir.path("we`$ird ``x`\u201D.pfx")));
  EXPECT_EQ(texts[4], assignment("s", "4`$3", "h`\"``st", "T`$1`\"``"));
}

TEST(IisInstaller, HostNameMatchingAndSelection) {
  struct Case {
    std::string name, hostname, bindingsJson;
    std::vector<std::string> assigned;  // "port:host" of every assignment, in order
    std::string foundLine;
  };
  const Case cases[] = {
      {"host name differs in letter case, beyond ASCII",
       "\u00C9COLE.Example.com",
       R"([{"bindingInformation":"*:443:other.example.com"},{"bindingInformation":"10.0.0.5:443:\u00e9cole.EXAMPLE.COM"}])",
       {"443:\u00e9cole.EXAMPLE.COM"},
       "2"},
      {"no host name configured: only the binding without one",
       "",
       R"([{"bindingInformation":"*:443:www.example.com"},{"bindingInformation":"*:8443:"},{"bindingInformation":"[::]:443:"}])",
       {"8443:"},
       "3"},
      {"every matching binding, in output order",
       "www.example.com",
       R"([{"bindingInformation":"*:8443:WWW.example.com"},{"bindingInformation":"*:443:"},{"bindingInformation":"192.0.2.1:443:www.example.com"}])",
       {"8443:WWW.example.com", "443:www.example.com"},
       "3"},
      {"a lone binding printed as an object",
       "www.example.com",
       R"({"bindingInformation":"*:443:www.example.com","protocol":"https","sslFlags":1})",
       {"443:www.example.com"},
       "1"},
      {"the IPv6 binding of all addresses has host name piece ']'",
       "]",
       R"([{"bindingInformation":"[::]:443:"}])",
       {":]"},
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PfxDir dir;
    ScriptedRunner script{{ok(""), ok(kSite), ok("AB12CD"), ok(c.bindingsJson)}, {}};
    for (size_t i = 0; i < c.assigned.size(); ++i) script.answers.push_back(ok(""));
    auto [status, log, said] = run(script, installation(kSite, c.hostname), dir.pfx());
    ASSERT_TRUE(status) << status.error().message() << "\n" << log;
    std::vector<std::string> want;
    for (const auto& a : c.assigned) {
      auto colon = a.find(':');
      want.push_back(assignment(kSite, a.substr(0, colon), a.substr(colon + 1), "AB12CD"));
    }
    auto texts = script.scripts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()), want);
    EXPECT_NE(log.find("[info] ✅ Found " + c.foundLine + " HTTPS bindings\n"), std::string::npos) << log;
  }
}

TEST(IisInstaller, SecondOfThreeMatchingBindingsFails) {
  PfxDir dir;
  ScriptedRunner script{{ok(""), ok(kSite), ok("AB12CD"),
                         ok(R"([{"bindingInformation":"*:443:a.example"},{"bindingInformation":"*:8443:A.example"},)"
                            R"({"bindingInformation":"*:9443:a.example"}])"),
                         ok("done"), fail("HTTPS binding not found\r\n")},
                        {}};
  auto [status, log, said] = run(script, installation(kSite, "a.example"), dir.pfx());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed updating IIS SSL binding: HTTPS binding not found");
  EXPECT_EQ(script.calls.size(), 6u) << "the third binding is not visited";
  EXPECT_NE(log.find("[info] ✅ Certificate assigned to binding '*:443:a.example'\n"
                     "[info] 🔄 Assigning certificate to binding '*:8443:A.example'\n"
                     "[error] ❌ Failed assigning certificate to binding '*:8443:A.example': exit status 1\n"
                     "[error] ❌ Failed updating IIS bindings: failed updating IIS SSL binding: HTTPS binding not "
                     "found\n"),
            std::string::npos)
      << log;
}

TEST(IisInstaller, NullOutputAndBindingsWithoutPort) {
  PfxDir dir;
  ScriptedRunner empty{{ok(""), ok(kSite), ok("AB12CD"), ok(" null\r\n")}, {}};
  auto [status, log, said] = run(empty, installation(kSite, "www.example.com"), dir.pfx());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "HTTPS binding with hostname 'www.example.com' not found");
  EXPECT_EQ(log, kSearched +
                     "[info] ✅ Found 0 HTTPS bindings\n"
                     "[error] ❌ HTTPS binding with hostname 'www.example.com' not found\n");

  // A binding without a port (an element null, no binding information, no colon) is passed
  // over with an error line; the others are still served.
  ScriptedRunner holes{
      {ok(""), ok(kSite), ok("AB12CD"),
       ok(R"([null, {"protocol":"https"}, {"bindingInformation":"localhost"}, {"bindingInformation":"*:443:"}])"),
       ok("")},
      {}};
  auto [status2, log2, said_status2] = run(holes, installation(kSite, ""), dir.pfx());
  ASSERT_TRUE(status2) << status2.error().message();
  EXPECT_EQ(holes.scripts().back(), assignment(kSite, "443", "", "AB12CD"));
  EXPECT_EQ(log2, kSearched +
                      "[info] ✅ Found 4 HTTPS bindings\n"
                      "[error] ❌ Skipping HTTPS binding without port: ''\n"
                      "[error] ❌ Skipping HTTPS binding without port: ''\n"
                      "[error] ❌ Skipping HTTPS binding without port: 'localhost'\n"
                      "[info] 🔄 Assigning certificate to binding '*:443:'\n"
                      "[info] ✅ Certificate assigned to binding '*:443:'\n");
}

TEST(IisInstaller, DecodesBindingsJson) {
  using B = std::vector<iis::Binding>;
  struct Case {
    std::string json;
    std::optional<B> want;
  };
  const Case cases[] = {
      {R"([{"bindingInformation":"*:443:a","protocol":"https"},{"bindingInformation":"*:444:b","protocol":"https"}])",
       B{{"*:443:a", "https"}, {"*:444:b", "https"}}},
      {"\r\n{\r\n    \"protocol\":  \"https\",\r\n    \"bindingInformation\":  \"*:443:\"\r\n}\r\n",
       B{{"*:443:", "https"}}},
      {"null", B{}},
      {"[]", B{}},
      {"[null]", B{{"", ""}}},
      {R"({"BINDINGINFORMATION":"*:1:x","Protocol":null})", B{{"*:1:x", ""}}},
      {R"({"BindingInformation":"folded","bindingInformation":"exact"})", B{{"exact", ""}}},
      {R"({"bindingInformation":"exact","BindingInformation":"folded"})", B{{"exact", ""}}},
      {R"({"itemXPath":"/system.applicationHost","sslFlags":0,"certificateHash":""})", B{{"", ""}}},
      {R"({"bindingInformation":443})", std::nullopt},
      {R"({"protocol":["https"]})", std::nullopt},
      {R"({"bindingInformation":"exact","BINDINGinformation":1})", std::nullopt},
      {R"([{"bindingInformation":"*:443:"}, 5])", std::nullopt},
      {R"("*:443:")", std::nullopt},
      {"[] []", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = iis::decodeBindings(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.json;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].BindingInformation, (*c.want)[i].BindingInformation) << c.json;
      EXPECT_EQ((*got)[i].Protocol, (*c.want)[i].Protocol) << c.json;
    }
  }
}

TEST(IisInstaller, SplitsBindingInformationAtEveryColon) {
  struct Case {
    std::string information;
    std::optional<std::array<std::string, 3>> want;
  };
  const Case cases[] = {
      {"*:443:www.example.com", std::array<std::string, 3>{"*", "443", "www.example.com"}},
      {"10.0.0.1:8443", std::array<std::string, 3>{"10.0.0.1", "8443", ""}},
      {"[::]:443:", std::array<std::string, 3>{"[", "", "]"}},
      {"[2001:db8::1]:443:h", std::array<std::string, 3>{"[2001", "db8", ""}},
      {"*:443:h:extra", std::array<std::string, 3>{"*", "443", "h"}},
      {"", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = iis::getBindingParts({c.information, "https"});
    ASSERT_EQ(parts.has_value(), c.want.has_value()) << c.information;
    if (!parts) continue;
    EXPECT_EQ((std::array<std::string, 3>{parts->Address, parts->Port, parts->Host}), *c.want) << c.information;
  }
}

// A certificate stored before the current one, and its SHA-1 thumbprint as openssl prints it.
const std::string kPreviousPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgTCCASegAwIBAgIUNVkr1dQBtEtLcYhzctBNSXGQP4YwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLb2xkLmV4YW1wbGUwHhcNMjYxMjE4MDAwMjE1WhcNMzYxMjE1\n"
    "MDAwMjE1WjAWMRQwEgYDVQQDDAtvbGQuZXhhbXBsZTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABBUdnZ8Uc+m2c1ZA2QFYy/7EK8SYy6vSj64czRvnAp/NYXX97xAw\n"
    "uzzALVwq7bA8916p71A6jY4BRSOigWWpxSqjUzBRMB0GA1UdDgQWBBT1VmW0QMO5\n"
    "qwFDEKkzUQLpgZIhxTAfBgNVHSMEGDAWgBT1VmW0QMO5qwFDEKkzUQLpgZIhxTAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIHyFpDVjNY0jqbc1TKYI\n"
    "r6Bgo+KuIcQxJGQ4yYsHmkOHAiEA266iA07SvwNVSbbJRfr0FKbxBSVNBkivktoI\n"
    "h5pvih0=\n"
    "-----END CERTIFICATE-----\n";
const std::string kPrevious = "FAB791B14AFB9B51F37DE8FE1BEFF7220804522A";

// A PFX folder whose "backup" folder holds cert.pem with `pem` (none when empty).
struct RenewedDir : PfxDir {
  explicit RenewedDir(const std::string& pem) {
    std::filesystem::create_directories(root() / "backup");
    if (!pem.empty()) std::ofstream(root() / "backup" / "cert.pem", std::ios::binary) << pem;
  }
  store::StoreLocation location() const {
    auto l = withPfx(pfx());
    l.BackupDir = path("backup");
    return l;
  }
};

config::Installation rebinding(const std::string& hostname) {
  auto inst = installation(kSite, hostname);
  inst.Config["rebind"] = "previous";
  return inst;
}

TEST(IisRebind, PreviousThumbprintIsTheBackupCertificatesSha1) {
  RenewedDir renewed("\r\nsome text before\r\n" + kPreviousPem);
  auto got = iis::previousThumbprint(renewed.path("backup"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kPrevious);

  RenewedDir first("");
  auto none = iis::previousThumbprint(first.path("backup"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt) << "no certificate was stored before";

  RenewedDir broken("CERT\n");
  auto bad = iis::previousThumbprint(broken.path("backup"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fs::Join(broken.path("backup"), "cert.pem") + " holds no certificate");
}

TEST(IisRebind, ChoosesEveryOtherBindingOnThePreviousCertificateOnce) {
  using L = std::vector<iis::SiteBinding>;
  const std::string old = "AA11";
  struct Case {
    std::string name;
    L listed, done;
    std::vector<std::string> want;  // "site|information" of each chosen binding, in order
  };
  const Case cases[] = {
      {"other sites on the previous certificate, thumbprints in any letter case",
       {{"Shop", "*:443:shop.example", "aa11"},
        {"Blog", "*:443:blog.example", "BB22"},
        {"Api", "10.0.0.2:8443:", " AA11\r\n"}},
       {},
       {"Shop|*:443:shop.example", "Api|10.0.0.2:8443:"}},
      {"the site's own bindings already given the new certificate are left out",
       {{"default web site", "*:443:WWW.example.com", old}, {"Default Web Site", "*:8443:www.example.com", old}},
       {{"Default Web Site", "192.0.2.1:443:www.example.com", "NEW"}},
       {"Default Web Site|*:8443:www.example.com"}},
      {"one assignment serves every address of a site, port and host name",
       {{"Shop", "10.0.0.1:443:a", old}, {"Shop", "10.0.0.2:443:A", old}, {"Shop2", "10.0.0.1:443:a", old}},
       {},
       {"Shop|10.0.0.1:443:a", "Shop2|10.0.0.1:443:a"}},
      {"bindings without certificate or port, and the all-empty element",
       {{"Shop", "*:443:a", ""}, {"Shop", "localhost", old}, {"", "", ""}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& b : iis::rebindChoice(c.listed, old, c.done)) got.push_back(b.Site + "|" + b.BindingInformation);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(iis::rebindChoice({{"Shop", "*:443:", ""}}, "", {}).empty()) << "no previous certificate";
}

TEST(IisRebind, DecodesEverySitesBindings) {
  auto list = iis::decodeSiteBindings(R"([{"site":"A","bindingInformation":"*:443:","certificateHash":"AA"},)"
                                      R"({"site":"B $x","bindingInformation":"*:444:b","certificateHash":null}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Site, "B $x");
  EXPECT_EQ((*list)[1].CertificateHash, "");
  auto lone = iis::decodeSiteBindings(R"({"Site":"A","BindingInformation":"*:443:","CertificateHash":"AA"})");
  ASSERT_TRUE(lone);
  ASSERT_EQ(lone->size(), 1u);
  EXPECT_EQ((*lone)[0].CertificateHash, "AA");
  EXPECT_TRUE(iis::decodeSiteBindings("[]").value().empty());
  for (const char* bad : {R"([{"site":"A","certificateHash":[1,2]}])", R"({"site":7})", "", "WARNING: x\r\n[]"}) {
    EXPECT_FALSE(iis::decodeSiteBindings(bad)) << bad;
  }
}

TEST(IisRebind, MovesOtherSitesOffThePreviousCertificate) {
  RenewedDir dir(kPreviousPem);
  const std::string listing = R"([{"site":"Default Web Site","bindingInformation":"*:443:www.example.com",)"
                              R"("certificateHash":"NEWTHUMB"},)"
                              R"({"site":"Shop","bindingInformation":"*:443:shop.example.com",)"
                              R"("certificateHash":"fab791b14afb9b51f37de8fe1beff7220804522a"},)"
                              R"({"site":"Blog","bindingInformation":"*:443:blog.example.com","certificateHash":"CC"},)"
                              R"({"site":"Default Web Site","bindingInformation":"*:8443:",)"
                              R"("certificateHash":"FAB791B14AFB9B51F37DE8FE1BEFF7220804522A"}])";
  ScriptedRunner script{{ok(""), ok(kSite), ok("NEWTHUMB"),
                         ok(R"([{"bindingInformation":"*:443:www.example.com"},{"bindingInformation":"*:8443:"}])"),
                         ok(""), ok(listing), ok(""), ok("")},
                        {}};
  auto [status, log, said] =
      logged([&] { return iis::install(rebinding("www.example.com"), dir.location(), script.runner()); });
  ASSERT_TRUE(status) << status.error().message() << "\n" << log;
  script.expectThreeMinuteTimeouts();
  const auto texts = script.scripts();
  ASSERT_EQ(texts.size(), 8u);
  // The configured rule is unchanged: the site's bindings with the host name, and only those.
  EXPECT_EQ(texts[4], assignment(kSite, "443", "www.example.com", "NEWTHUMB"));
  EXPECT_EQ(texts[5], everySiteBindings());
  EXPECT_EQ(texts[6], assignment("Shop", "443", "shop.example.com", "NEWTHUMB"));
  EXPECT_EQ(texts[7], assignment(kSite, "8443", "", "NEWTHUMB"));
  EXPECT_NE(log.find("[info] ✅ Certificate assigned to binding '*:443:www.example.com'\n"
                     "[info] 🔍 Searching every site's HTTPS bindings on the previous certificate " +
                     kPrevious +
                     "...\n"
                     "[info] ✅ Found 2 more HTTPS bindings on the previous certificate\n"
                     "[info] 🔁 Site 'Shop' used the previous certificate\n"
                     "[info] 🔄 Assigning certificate to binding '*:443:shop.example.com'\n"
                     "[info] ✅ Certificate assigned to binding '*:443:shop.example.com'\n"
                     "[info] 🔁 Site 'Default Web Site' used the previous certificate\n"),
            std::string::npos)
      << log;
}

TEST(IisRebind, StepsAndFailures) {
  const std::string own = R"({"bindingInformation":"*:443:"})";
  const std::string shop = R"([{"site":"Shop","bindingInformation":"*:443:s","certificateHash":")" + kPrevious + "\"}]";
  struct Case {
    std::string name, backup, rebind;
    std::vector<runner::Result> answers;
    std::string error;        // empty: the installation succeeds
    std::string lastLogLine;  // the log's last line
  };
  const Case cases[] = {
      {"no certificate stored before: nothing more is listed",
       "",
       "previous",
       {ok(""), ok(kSite), ok("NEW"), ok(own), ok("")},
       "",
       "[info] ✅ Certificate assigned to binding '*:443:'"},
      {"the previous certificate is the new one",
       kPreviousPem,
       "previous",
       {ok(""), ok(kSite), ok(kPrevious), ok(own), ok("")},
       "",
       "[info] ✅ The previous certificate is the one installed: no other binding to rebind"},
      {"a previous certificate that cannot be read fails before the import",
       "garbage",
       "previous",
       {ok(""), ok(kSite)},
       "cannot read the previous certificate: <backup> holds no certificate",
       "[error] ❌ cannot read the previous certificate: <backup> holds no certificate"},
      {"a value it does not take fails before the site probe",
       kPreviousPem,
       "all",
       {ok("")},
       "Unknown 'rebind' value 'all' in IIS installation config: it takes \"previous\"",
       "[error] ❌ Unknown 'rebind' value 'all' in IIS installation config: it takes \"previous\""},
      {"the listing fails",
       kPreviousPem,
       "previous",
       {ok(""), ok(kSite), ok("NEW"), ok(own), ok(""), fail("\r\nGet-Website : Access denied.\r\n")},
       "failed to list the HTTPS bindings of every IIS site: Get-Website : Access denied.",
       "[error] ❌ Failed listing every site's HTTPS bindings: exit status 1"},
      {"the listing is no JSON",
       kPreviousPem,
       "previous",
       {ok(""), ok(kSite), ok("NEW"), ok(own), ok(""), ok("")},
       "Failed to parse the JSON of every IIS site's HTTPS bindings",
       "[error] ❌ Failed to parse the JSON of every site's HTTPS bindings"},
      {"moving another site fails",
       kPreviousPem,
       "previous",
       {ok(""), ok(kSite), ok("NEW"), ok(own), ok(""), ok(shop), fail("HTTPS binding not found\r\n")},
       "failed updating IIS SSL binding: HTTPS binding not found",
       "[error] ❌ Failed moving IIS bindings off the previous certificate: failed updating IIS SSL binding: HTTPS "
       "binding not found"},
      {"not asked: the backup is not read",
       "garbage",
       "",
       {ok(""), ok(kSite), ok("NEW"), ok(own), ok("")},
       "",
       "[info] ✅ Certificate assigned to binding '*:443:'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenewedDir dir(c.backup);
    auto inst = installation(kSite, "");
    if (!c.rebind.empty()) inst.Config["rebind"] = c.rebind;
    ScriptedRunner script{c.answers, {}};
    auto [status, log, said] = logged([&] { return iis::install(inst, dir.location(), script.runner()); });
    EXPECT_EQ(script.calls.size(), c.answers.size());
    auto backup = [&](std::string text) {
      if (auto at = text.find("<backup>"); at != std::string::npos)
        text.replace(at, 8, fs::Join(dir.path("backup"), "cert.pem"));
      return text;
    };
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), backup(c.error));
    }
    ASSERT_FALSE(log.empty());
    const auto last = log.rfind('\n', log.size() - 2);
    EXPECT_EQ(log.substr(last == std::string::npos ? 0 : last + 1), backup(c.lastLogLine) + "\n") << log;
  }
}

std::string removal(const std::string& thumbprint) {
  return "\n\t\t$path = \"Cert:\\LocalMachine\\My\\" + thumbprint +
         "\"\n\t\tif (Test-Path -LiteralPath $path) {\n\t\t\tRemove-Item -LiteralPath $path -DeleteKey -ErrorAction "
         "Stop\n"
         "\t\t\tWrite-Output \"removed\"\n\t\t} else {\n\t\t\tWrite-Output \"absent\"\n\t\t}\n\t";
}

TEST(IisRemovePrevious, RemovesThePreviousCertificateOnlyWhenNothingNamesIt) {
  const std::string own = R"({"bindingInformation":"*:443:"})";
  const std::string none = R"([{"site":"Default Web Site","bindingInformation":"*:443:","certificateHash":"NEW"}])";
  const std::string shop = R"([{"site":"Default Web Site","bindingInformation":"*:443:","certificateHash":"NEW"},)"
                           R"({"site":"Shop","bindingInformation":"*:443:s","certificateHash":")" +
                           text::LowerAscii(kPrevious) + "\"}]";
  const std::string rdp =
      "Remote Desktop (HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp)";
  const std::string prefix = "the previous certificate " + kPrevious;
  struct Case {
    std::string name, flag;
    std::vector<runner::Result> answers;  // after the site's own assignment
    util::Result<std::string> elsewhere;  // what the registry names it in
    std::string said;                     // the installation's result; it always succeeds
    bool registryAsked;
  };
  const Case cases[] = {
      {"nothing names it", "true", {ok(none), ok("\r\nremoved\r\n")}, std::string(), prefix + " was removed", true},
      {"another site's binding names it",
       "yes",
       {ok(shop)},
       std::string(),
       prefix + " was kept: the IIS binding '*:443:s' of site 'Shop' still names it",
       false},
      {"the Remote Desktop value names it",
       "true",
       {ok(none)},
       rdp,
       prefix + " was kept: " + rdp + " still names it",
       true},
      {"an SQL Server instance names it",
       "true",
       {ok(none)},
       std::string("SQL Server instance TEST"),
       prefix + " was kept: SQL Server instance TEST still names it",
       true},
      {"the registry cannot be read",
       "true",
       {ok(none)},
       util::Fail("read HKLM\\X: access denied"),
       prefix + " was kept: read HKLM\\X: access denied",
       true},
      {"the listing fails",
       "true",
       {fail("\r\nGet-Website : Access denied.\r\n")},
       std::string(),
       prefix + " was kept: listing the HTTPS bindings of every IIS site failed: Get-Website : Access denied.",
       false},
      {"the listing is no JSON",
       "true",
       {ok("WARNING: x")},
       std::string(),
       prefix + " was kept: the listing of every IIS site's HTTPS bindings is no JSON",
       false},
      {"the removal fails",
       "true",
       {ok("[]"), fail("Remove-Item : Access is denied.\r\n")},
       std::string(),
       prefix + " could not be removed: Remove-Item : Access is denied.",
       true},
      {"the removal says something else",
       "true",
       {ok("null"), ok("what?")},
       std::string(),
       prefix + " could not be removed: unexpected output what?",
       true},
      {"the store no longer holds it",
       "true",
       {ok(none), ok("absent\r\n")},
       std::string(),
       prefix + " was not in the store any more",
       true},
      {"not asked", "false", {}, std::string(), "", false},
      {"not set", "", {}, std::string(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenewedDir dir(kPreviousPem);
    auto inst = installation(kSite, "");
    if (!c.flag.empty()) inst.Config["remove_previous"] = c.flag;
    ScriptedRunner script{{ok(""), ok(kSite), ok("NEW"), ok(own), ok("")}, {}};
    script.answers.insert(script.answers.end(), c.answers.begin(), c.answers.end());
    std::vector<std::string> asked;
    const iis::UsedElsewhere elsewhere = [&](const std::string& t) {
      asked.push_back(t);
      return c.elsewhere;
    };
    auto [status, log, said] = logged([&] { return iis::install(inst, dir.location(), script.runner(), elsewhere); });
    ASSERT_TRUE(status) << status.error().message() << "\n" << log;
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(script.calls.size(), script.answers.size());
    EXPECT_EQ(asked, c.registryAsked ? std::vector<std::string>{kPrevious} : std::vector<std::string>{});
    const auto texts = script.scripts();
    if (!c.answers.empty()) {
      EXPECT_EQ(texts.at(5), everySiteBindings());
    }
    const bool removing = c.answers.size() == 2;
    if (removing) {
      EXPECT_EQ(texts.at(6), removal(kPrevious));
    }
    // Only the removal itself may touch the previous certificate.
    for (size_t i = 0; i + (removing ? 1 : 0) < texts.size(); ++i) {
      EXPECT_EQ(texts[i].find("Remove-Item"), std::string::npos) << texts[i];
    }
  }
}

TEST(IisRemovePrevious, AfterRebindingTheListingIsTakenAgainAndAWrongFlagChangesNothing) {
  RenewedDir dir(kPreviousPem);
  const std::string shop = R"([{"site":"Shop","bindingInformation":"*:443:s","certificateHash":")" + kPrevious + "\"}]";
  const std::string moved = R"([{"site":"Shop","bindingInformation":"*:443:s","certificateHash":"NEW"}])";
  auto inst = rebinding("");
  inst.Config["remove_previous"] = "true";
  ScriptedRunner script{{ok(""), ok(kSite), ok("NEW"), ok(R"({"bindingInformation":"*:443:"})"), ok(""), ok(shop),
                         ok(""), ok(moved), ok("removed")},
                        {}};
  auto [status, log, said] = logged([&] { return iis::install(inst, dir.location(), script.runner()); });
  ASSERT_TRUE(status) << status.error().message() << "\n" << log;
  const auto texts = script.scripts();
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[6], assignment("Shop", "443", "s", "NEW"));
  EXPECT_EQ(texts[7], everySiteBindings());
  EXPECT_EQ(texts[8], removal(kPrevious));
  EXPECT_EQ(said, "the previous certificate " + kPrevious + " was removed");
  EXPECT_NE(log.find("[info] ✅ The previous certificate " + kPrevious + " was removed\n"), std::string::npos) << log;

  // The same certificate stored again: nothing is listed or removed.
  RenewedDir same(kPreviousPem);
  inst.Config.erase("rebind");
  ScriptedRunner again{{ok(""), ok(kSite), ok(kPrevious), ok(R"({"bindingInformation":"*:443:"})"), ok("")}, {}};
  auto kept = logged([&] { return iis::install(inst, same.location(), again.runner()); });
  ASSERT_TRUE(kept.status);
  EXPECT_EQ(kept.said, "the previous certificate " + kPrevious + " was kept: it is the certificate installed");

  inst.Config["remove_previous"] = "maybe";
  ScriptedRunner refused{{ok("")}, {}};
  auto wrong = logged([&] { return iis::install(inst, same.location(), refused.runner()); });
  ASSERT_FALSE(wrong.status);
  EXPECT_EQ(wrong.status.error().message(), "\"remove_previous\" must be \"true\" or \"false\", not \"maybe\"");
  EXPECT_EQ(refused.calls.size(), 1u) << "nothing but the module probe ran";
}

}  // namespace
