#include <gtest/gtest.h>

#include "app/installers/iis/iis_internal.hpp"
#include "scripted_runner.hpp"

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
    std::vector<console::Result> answers;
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
  auto [status, log] = run(script, installation(site, "www.example.com"), dir.pfx());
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
  auto [status2, log2] = run(second, installation("s", "H\"`ST"), quotedPath);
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
    auto [status, log] = run(script, installation(kSite, c.hostname), dir.pfx());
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
  auto [status, log] = run(script, installation(kSite, "a.example"), dir.pfx());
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
  auto [status, log] = run(empty, installation(kSite, "www.example.com"), dir.pfx());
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
  auto [status2, log2] = run(holes, installation(kSite, ""), dir.pfx());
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

}  // namespace
