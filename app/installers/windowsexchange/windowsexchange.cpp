/*
 * Installs a PFX on the local Exchange server through one runner, in a fixed order. It checks that
 * Exchange's setup key gives an install path and checks the stored PFX. It imports the PFX and
 * reads back its thumbprint, enables that thumbprint for the Exchange services, rebinds IIS's SSL
 * endpoints to it, then runs iisreset. The import and enable scripts first load the management
 * shell through kPreamble. The first failure is logged and returned, and the later steps do not
 * run.
 */
#include "app/installers/windowsexchange/windowsexchange_internal.hpp"

#include "app/pfx/pfx.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace windowsexchange {
namespace {

using powershell::Lines;
using powershell::Literal;

// Single-quoted in PowerShell so the backslashes stay literal; the Exchange check and the preamble
// both read this same key.
const std::string kSetupKey = "'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup'";

// Loads the Exchange management shell into the PowerShell process and connects to the local
// server. The trailing blanks are part of the text.
// Each command text is laid out one line of the text per source line; formatting is kept off it.
// clang-format off
const std::string kPreamble = Lines({"",
                                     "        $exscripts = (Get-ItemProperty " + kSetupKey + ").MsiInstallPath",
                                     "        . \"$exscripts\\bin\\RemoteExchange.ps1\" ",
                                     "        Connect-ExchangeServer -Auto ",
                                     "    "});
// clang-format on

util::Status validateExchange(const powershell::Runner& run) {
  // Reads the same install path that the preamble later dot-sources from, so a missing key fails
  // here before any import is tried.
  auto r = powershell::Run(run, "(Get-ItemProperty " + kSetupKey + ").MsiInstallPath");
  if (!r.status) return util::Fail("exchange is not installed: " + runner::Quote(r.output));
  // A successful run that prints only blanks still counts as no install path.
  if (text::TrimSpace(r.output).empty()) return util::Fail("exchange installation path not found");
  return {};
}

util::Result<std::string> validatePFX(const store::StoreLocation& location) {
  // The PFX file must pass store::Stored first; the text that pfx::Validate returns is then used
  // as the path to import.
  TRY(store::Stored(location, location.PFXFile));
  return pfx::Validate(location.PFXFile);
}

// Get-Content with -Encoding Byte and -ReadCount 0 yields the whole file as one byte array for
// -FileData; the path is escaped with Literal because it stands inside double quotes.
util::Result<std::string> importExchangeCertificate(const powershell::Runner& run, const std::string& path) {
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\t" + kPreamble,
                                       "",
                                       "\t\t$cert = Import-ExchangeCertificate -FileData ([Byte[]]$(Get-Content \"" +
                                           Literal(path) + "\" -Encoding Byte -ReadCount 0))",
                                       "\t\tWrite-Output $cert.Thumbprint"}));
  // clang-format on
  std::string out(text::TrimSpace(r.output));
  if (!r.status) return util::Fail("failed importing Exchange certificate: " + runner::Quote(out));
  // The management shell prints its own messages first; the thumbprint is the last line.
  std::string thumbprint(text::TrimSpace(std::string_view(out).substr(out.rfind('\n') + 1)));
  // With no line feed in the output, rfind gives npos and npos + 1 wraps to 0, so the whole
  // trimmed output is taken as the thumbprint; empty text means nothing was printed.
  if (thumbprint.empty()) return util::Fail("failed to obtain certificate thumbprint");
  return thumbprint;
}

util::Status enableExchangeCertificate(const powershell::Runner& run, const std::string& thumbprint) {
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\t" + kPreamble,
                                       "",
                                       "\t\tEnable-ExchangeCertificate -Thumbprint \"" + Literal(thumbprint) +
                                           "\" -Services IIS,SMTP,POP,IMAP -Force",
                                       "\t\t"}));
  // clang-format on
  if (!r.status) return util::Fail("failed enabling Exchange certificate: " + runner::Quote(text::TrimSpace(r.output)));
  return {};
}

util::Status updateBindings(const powershell::Runner& run, const std::string& thumbprint) {
  // A missing endpoint is no failure: the removal only clears the way for the new one.
  const auto remove = [](const std::string& endpoint) {
    return "\t\tRemove-Item IIS:\\SslBindings\\" + endpoint + " -Force -ErrorAction SilentlyContinue";
  };
  // The new binding takes the certificate from the machine's My store by thumbprint, so it relies
  // on the import having placed the certificate there.
  const auto create = [&](const std::string& endpoint) {
    return "\t\tGet-Item \"cert:\\LocalMachine\\My\\" + Literal(thumbprint) + "\" | New-Item IIS:\\SslBindings\\" +
           endpoint;
  };
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\tImport-Module WebAdministration",
                                       "",
                                       remove("0.0.0.0!443"),
                                       create("0.0.0.0!443"),
                                       "",
                                       remove("127.0.0.1!443"),
                                       create("127.0.0.1!443"),
                                       "",
                                       remove("0.0.0.0!444"),
                                       create("0.0.0.0!444"),
                                       "\t\t"}));
  // clang-format on
  if (!r.status)
    return util::Fail("failed updating Exchange IIS bindings: " + runner::Quote(text::TrimSpace(r.output)));
  return {};
}

util::Status iisReset(const powershell::Runner& run) {
  // iisreset runs as its own program with no arguments, not through PowerShell.
  auto r = run(runner::DefaultCommandTimeout, "iisreset", {});
  if (!r.status) return util::Fail("failed to restart IIS: " + runner::Quote(text::TrimSpace(r.output)));
  return {};
}

// Log `what` with the message of `error` at error level and return `error`.
std::unexpected<util::Error> failed(const std::string& what, util::Error error) {
  // The log line carries `what` in front, but the returned error keeps only its own message.
  logging::Error(what + error.message());
  return util::Fail(std::move(error));
}

}  // namespace

// Each step logs before and after itself; a failure goes through failed, so it is logged once with
// its step's prefix and IIS is left unrestarted.
util::Status install(const store::StoreLocation& location, const powershell::Runner& run) {
  logging::Info("Starting Windows Exchange certificate installation");
  if (auto st = validateExchange(run); !st) return failed("Exchange validation failed: ", std::move(st).error());
  logging::Info("Microsoft Exchange installation validated successfully");

  logging::Info("Validating PFX file...");
  auto path = validatePFX(location);
  if (!path) return failed("PFX validation failed: ", std::move(path).error());
  logging::Info("PFX file validated successfully. Path: " + *path);

  logging::Info("Importing Exchange certificate...");
  auto thumbprint = importExchangeCertificate(run, *path);
  if (!thumbprint) return failed("Certificate import failed: ", std::move(thumbprint).error());
  logging::Info("Certificate imported successfully. Thumbprint: " + *thumbprint);

  logging::Info("Enabling Exchange services for certificate '" + *thumbprint + "'...");
  if (auto st = enableExchangeCertificate(run, *thumbprint); !st) {
    return failed("Failed to enable Exchange services: ", std::move(st).error());
  }
  logging::Info("Exchange services enabled successfully");

  logging::Info("Updating IIS bindings for certificate '" + *thumbprint + "'...");
  if (auto st = updateBindings(run, *thumbprint); !st)
    return failed("Failed to update IIS bindings: ", std::move(st).error());
  logging::Info("IIS bindings updated successfully");

  logging::Info("Restarting IIS...");
  if (auto st = iisReset(run); !st) return failed("IIS restart failed: ", std::move(st).error());
  logging::Info("Windows Exchange certificate installation completed successfully");
  return {};
}

util::Status Install(const context::Context& ctx, const config::Installation& /*installation*/,
                     const store::StoreLocation& location) {
  // The installation's keys are never read, since the type has none; only the context's runner is
  // used.
  return install(location, ctx.run);
}

}  // namespace windowsexchange
