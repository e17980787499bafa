/*
 * Drives windowsexchange::install through a ScriptedRunner that answers each command in turn with
 * a canned result, then compares the scripts sent, the error returned and the log. The install
 * runs five commands in order: the registry probe, the certificate import, the enabling of
 * services, the SSL rebinding and iisreset. The expected scripts and log lines are built by the
 * helpers here from fixed text. Each log helper extends the one before it, so the log expected at
 * a failing step is every earlier step's log plus one error line.
 */
#include <gtest/gtest.h>

#include "app/installers/windowsexchange/windowsexchange_internal.hpp"
#include "scripted_runner.hpp"

namespace {

using namespace installer_test;

// The command texts, written out independently of the installer's code.
const std::string kProbe = "(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath";
// The lines that load the Exchange management shell. The import and enable scripts begin with this
// text; the probe and the rebinding script do not.
const std::string kPreamble =
    "\n        $exscripts = (Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath"
    "\n        . \"$exscripts\\bin\\RemoteExchange.ps1\" \n        Connect-ExchangeServer -Auto \n    ";

// The path goes between double quotes exactly as given, so callers must pass it already escaped,
// as the literal-values test does.
std::string importCommand(const std::string& path) {
  return "\n\t\t" + kPreamble + "\n\n\t\t$cert = Import-ExchangeCertificate -FileData ([Byte[]]$(Get-Content \"" +
         path + "\" -Encoding Byte -ReadCount 0))\n\t\tWrite-Output $cert.Thumbprint";
}
// The thumbprint is placed between double quotes as given, so an escaped form must be passed in.
// The certificate is enabled for IIS, SMTP, POP and IMAP.
std::string enableCommand(const std::string& thumbprint) {
  return "\n\t\t" + kPreamble + "\n\n\t\tEnable-ExchangeCertificate -Thumbprint \"" + thumbprint +
         "\" -Services IIS,SMTP,POP,IMAP -Force\n\t\t";
}
// For each of three endpoints, the script removes the old binding with errors silenced, then
// creates a new binding from the certificate in LocalMachine\My. The trailing tabs match the
// script's own ending.
std::string rebinding(const std::string& thumbprint) {
  std::string text = "\n\t\tImport-Module WebAdministration\n";
  for (std::string endpoint : {"0.0.0.0!443", "127.0.0.1!443", "0.0.0.0!444"}) {
    text += "\n\t\tRemove-Item IIS:\\SslBindings\\" + endpoint + " -Force -ErrorAction SilentlyContinue\n";
    text +=
        "\t\tGet-Item \"cert:\\LocalMachine\\My\\" + thumbprint + "\" | New-Item IIS:\\SslBindings\\" + endpoint + "\n";
  }
  return text + "\t\t";
}

const std::string kStart = "[info] Starting Windows Exchange certificate installation\n";
// The log up to the start of PFX validation. Failures in the PFX checks append their error line
// directly to this.
const std::string kValid =
    kStart + "[info] Microsoft Exchange installation validated successfully\n" + "[info] Validating PFX file...\n";
std::string imported(const std::string& path) {
  return kValid + "[info] PFX file validated successfully. Path: " + path +
         "\n[info] Importing Exchange certificate...\n";
}
std::string enabling(const std::string& path) {
  // 5C1F is the thumbprint that the imports answer below returns, so every log from this step on
  // names it.
  return imported(path) + "[info] Certificate imported successfully. Thumbprint: 5C1F\n" +
         "[info] Enabling Exchange services for certificate '5C1F'...\n";
}
std::string rebindingStarted(const std::string& path) {
  return enabling(path) + "[info] Exchange services enabled successfully\n" +
         "[info] Updating IIS bindings for certificate '5C1F'...\n";
}
std::string restarting(const std::string& path) {
  return rebindingStarted(path) + "[info] IIS bindings updated successfully\n[info] Restarting IIS...\n";
}

// logged runs the install and returns its status, the captured log and a third value. withPfx
// turns the path into the store location that install takes.
Outcome run(ScriptedRunner& script, const std::string& pfxPath) {
  return logged([&] { return windowsexchange::install(withPfx(pfxPath), script.runner()); });
}

TEST(ExchangeInstaller, EveryFailureGivesItsErrorAndLogLine) {
  // The install directory ends in a backslash and CRLF, as the shell prints it.
  const runner::Result probe = ok("C:\\Program Files\\Microsoft\\Exchange Server\\V15\\\r\n");
  const runner::Result imports = ok("5C1F\r\n");
  struct Case {
    std::string name;
    Pfx pfx;
    std::vector<runner::Result> answers;
    std::string error;  // "<pfx>" stands for the PFX path
    std::string log;    // "<pfx>" likewise
  };
  const std::string noKey =
      "Get-ItemProperty : Cannot find path 'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup' because it "
      "does not exist.\r\n";
  // Supplies a large failure output together with the form it must take in the error message,
  // chatty.quoted.
  const Chatty chatty;
  const Case cases[] = {
      {"registry probe fails, output untrimmed",
       Pfx::file,
       {fail(noKey)},
       "exchange is not installed: " + noKey,
       kStart + "[error] Exchange validation failed: exchange is not installed: " + noKey + "\n"},
      {"registry probe prints only blanks",
       Pfx::file,
       {ok("   \r\n")},
       "exchange installation path not found",
       kStart + "[error] Exchange validation failed: exchange installation path not found\n"},
      {"PFX path empty",
       Pfx::empty,
       {probe},
       "invalid internal state: PFX file path is empty",
       kValid + "[error] PFX validation failed: invalid internal state: PFX file path is empty\n"},
      {"PFX file missing",
       Pfx::missing,
       {probe},
       "PFX file not found: <pfx>",
       kValid + "[error] PFX validation failed: PFX file not found: <pfx>\n"},
      {"PFX file cannot be queried",
       Pfx::unreadable,
       {probe},
       "cannot access PFX file: stat <pfx>: <reason>",
       kValid + "[error] PFX validation failed: cannot access PFX file: stat <pfx>: <reason>\n"},
      {"import fails, output trimmed",
       Pfx::file,
       {probe, fail("\r\nImport-ExchangeCertificate : The certificate data is invalid.\r\n\r\n")},
       "failed importing Exchange certificate: Import-ExchangeCertificate : The certificate data is invalid.",
       imported("<pfx>") + "[error] Certificate import failed: failed importing Exchange certificate: "
                           "Import-ExchangeCertificate : The certificate data is invalid.\n"},
      {"import prints only white space",
       Pfx::file,
       {probe, ok("\r\n \r\n\t\xE3\x80\x80")},
       "failed to obtain certificate thumbprint",
       imported("<pfx>") + "[error] Certificate import failed: failed to obtain certificate thumbprint\n"},
      {"enable fails",
       Pfx::file,
       {probe, imports, fail("Enable-ExchangeCertificate : denied\r\n", "exit status 1")},
       "failed enabling Exchange certificate: Enable-ExchangeCertificate : denied",
       enabling("<pfx>") + "[error] Failed to enable Exchange services: failed enabling Exchange certificate: "
                           "Enable-ExchangeCertificate : denied\n"},
      {"enable fails with 5 MB of output",
       Pfx::file,
       {probe, imports, fail(chatty.output)},
       "failed enabling Exchange certificate: " + chatty.quoted,
       enabling("<pfx>") +
           "[error] Failed to enable Exchange services: failed enabling Exchange certificate: " + chatty.quoted + "\n"},
      {"SSL rebinding fails",
       Pfx::file,
       {probe, imports, ok(""), fail(" New-Item : exists \r\n", "exit status 1")},
       "failed updating Exchange IIS bindings: New-Item : exists",
       rebindingStarted("<pfx>") + "[error] Failed to update IIS bindings: failed updating Exchange IIS bindings: "
                                   "New-Item : exists\n"},
      {"iisreset fails",
       Pfx::file,
       {probe, imports, ok(""), ok(""), fail("\r\nRestart attempt failed.\r\nAccess denied\r\n", "exit status 5")},
       "failed to restart IIS: Restart attempt failed.\r\nAccess denied",
       restarting("<pfx>") + "[error] IIS restart failed: failed to restart IIS: Restart attempt failed.\r\n"
                             "Access denied\n"},
  };
  // Each case gets a fresh PfxDir. pfxPath puts the file there in the state the case asks for:
  // present, missing, empty path or unreadable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PfxDir dir;
    const std::string path = pfxPath(dir, c.pfx);
    ScriptedRunner script{c.answers, {}};
    expectFailure(run(script, path), c.pfx, path, c.error, c.log);
    // The first failure ends the installation: no later command, and no restart before the last step.
    EXPECT_EQ(script.calls.size(), c.answers.size());
    // With fewer than five answers the run fails before the restart step, so iisreset must not
    // appear among the calls.
    if (c.answers.size() < 5) {
      for (const auto& call : script.calls) EXPECT_NE(call.name, "iisreset");
    }
  }
}

TEST(ExchangeInstaller, RunsEveryStepWithLiteralValues) {
  PfxDir dir;
  // The name holds $, backticks and curly quotes, all of which PowerShell treats specially inside
  // double quotes. In the escaped form, each of them is preceded by a backtick.
  std::string path = dir.write("Cert $HOME `x` \u201Cq\u201D.pfx");
  std::string escaped = dir.path("Cert `$HOME ``x`` `\u201Cq`\u201D.pfx");
  // The management shell's own messages come first; the thumbprint is the last line.
  ScriptedRunner script{{ok("C:\\Program Files\\Microsoft\\Exchange Server\\V15\\\r\n"),
                         ok("VERBOSE: Connecting to EX1.contoso.local.\r\nVERBOSE: Connected to EX1.contoso.local.\r\n"
                            "\r\n   5C1F$\"x  \r\n\r\n"),
                         ok("WARNING: This certificate will not be used for external TLS connections\r\n"), ok(""),
                         ok("\r\nAttempting stop...\r\nInternet services successfully restarted\r\n")},
                        {}};
  auto [status, log, said] = run(script, path);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(script.calls.size(), 5u);
  // Checks the time limit that each of the five calls was given.
  script.expectThreeMinuteTimeouts();
  EXPECT_EQ(script.calls[4].name, "iisreset");
  EXPECT_TRUE(script.calls[4].args.empty());
  // iisreset is run with no arguments and carries no script, so it is removed before the four
  // scripts are compared.
  script.calls.pop_back();
  EXPECT_EQ(script.scripts(), (std::vector<std::string>{kProbe, importCommand(escaped), enableCommand("5C1F`$`\"x"),
                                                        rebinding("5C1F`$`\"x")}));
  EXPECT_EQ(log, kValid + "[info] PFX file validated successfully. Path: " + path +
                     "\n[info] Importing Exchange certificate...\n"
                     "[info] Certificate imported successfully. Thumbprint: 5C1F$\"x\n"
                     "[info] Enabling Exchange services for certificate '5C1F$\"x'...\n"
                     "[info] Exchange services enabled successfully\n"
                     "[info] Updating IIS bindings for certificate '5C1F$\"x'...\n"
                     "[info] IIS bindings updated successfully\n"
                     "[info] Restarting IIS...\n"
                     "[info] Windows Exchange certificate installation completed successfully\n");
}

// The thumbprint is the last non-blank line of the import output with its ends trimmed, so blanks
// inside it, as in "two words", are kept.
TEST(ExchangeInstaller, ThumbprintIsTheLastLineOfTheImportOutput) {
  struct Case {
    std::string output, thumbprint;
  };
  const Case cases[] = {
      {"5C1F", "5C1F"},
      {"\n\n5C1F\n\n", "5C1F"},
      {"line one\nline two\n  5C1F \t", "5C1F"},
      {"a\r\nb\r\n5C1F\r\n", "5C1F"},
      {"only the last line counts\n  two words  ", "two words"},
  };
  for (const auto& c : cases) {
    PfxDir dir;
    // The third answer fails so that the run stops right after the enable script, which is the
    // only script this test needs.
    ScriptedRunner script{{ok("C:\\Exchange\\"), ok(c.output), fail("stop here")}, {}};
    auto [status, log, said] = run(script, dir.pfx());
    ASSERT_EQ(script.calls.size(), 3u);
    EXPECT_EQ(script.scripts()[2], enableCommand(c.thumbprint)) << c.output;
    EXPECT_NE(log.find("Thumbprint: " + c.thumbprint + "\n"), std::string::npos) << log;
  }
}

// When the store records a reason why the PFX file is absent, install returns that reason
// unchanged as its error. It logs the reason as a PFX validation failure, after the registry probe
// alone.
TEST(ExchangeInstaller, APfxTheStoreLeftAbsentFailsWithTheStoresReason) {
  const std::string reason = "no PFX built: write cert.pem: no space left on device";
  store::StoreLocation location = withPfx("absent.pfx");
  location.Absent[location.PFXFile] = reason;
  ScriptedRunner script{{ok("C:\\Exchange\\")}, {}};
  auto [status, log, said] = logged([&] { return windowsexchange::install(location, script.runner()); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), reason);
  EXPECT_EQ(log, kValid + "[error] PFX validation failed: " + reason + "\n");
  EXPECT_EQ(script.calls.size(), 1u);  // nothing is imported
}

}  // namespace
