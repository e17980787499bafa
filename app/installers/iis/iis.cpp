/*
 * Installs a certificate into IIS by running PowerShell scripts through a runner and reading their
 * printed text or JSON. install first checks that the WebAdministration module loads, that the
 * site exists and that the stored PFX file validates, and it reads the previous certificate's
 * thumbprint (the SHA-1 of the backed-up certificate's DER) before anything changes. It then
 * imports the PFX into the machine's personal store and gives its thumbprint to the site's HTTPS
 * bindings that match the configured host name. Afterwards it may move other sites' bindings off
 * the previous certificate and remove that certificate when no binding or registry value still
 * names it.
 */
#include "app/installers/iis/iis_internal.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/installers/machine/machine.hpp"
#include "app/paths/paths.hpp"
#include "app/pfx/pfx.hpp"
#include "util/certstore.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/pem.hpp"
#include "util/sha1.hpp"
#include "util/text.hpp"

namespace iis {
namespace {

using powershell::Lines;
using powershell::Literal;
using Json = nlohmann::ordered_json;

// Every script begins with this line so the IIS cmdlets are available; -ErrorAction Stop makes a
// missing module fail the run instead of only writing a warning.
const std::string kImportModule = "Import-Module WebAdministration -ErrorAction Stop";

util::Status validateIIS(const powershell::Runner& run) {
  logging::Info("🔍 Validating IIS installation...");
  // IIS counts as present exactly when this import succeeds.
  auto r = powershell::Run(run, kImportModule);
  if (!r.status) {
    logging::Error("❌ IIS validation failed: " + r.status.error().message());
    return util::Fail("IIS is not installed: " + runner::Quote(r.output));
  }
  logging::Info("✅ IIS installation validated");
  return {};
}

util::Status validateSite(const powershell::Runner& run, const std::string& site) {
  // Each command text is laid out one line of the text per source line; formatting is kept off it.
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\t\t" + kImportModule,
                                       "\t\t\t(Get-Website -Name \"" + Literal(site) + "\").Name",
                                       "\t\t"}));
  // clang-format on
  std::string out(text::TrimSpace(r.output));
  // A failed run means the query itself broke, while a successful run that prints an empty Name
  // means no site has that name.
  if (!r.status) {
    std::string message = "Failed validating IIS site '" + site + "': " + runner::Quote(out);
    logging::Error("❌ " + message);
    return util::Fail(message);
  }
  if (out.empty()) {
    std::string message = "IIS site '" + site + "' not found";
    logging::Error("❌ " + message);
    return util::Fail(message);
  }
  logging::Info("✅ IIS site '" + site + "' found");
  return {};
}

util::Result<std::string> validatePFX(const store::StoreLocation& location) {
  // Only after the stored-file check passes does pfx::Validate run; its resulting path is the one
  // imported later.
  TRY(store::Stored(location, location.PFXFile));
  return pfx::Validate(location.PFXFile);
}

util::Result<std::string> importPFX(const powershell::Runner& run, const std::string& path) {
  logging::Info("📦 Importing PFX certificate...");
  // The path goes inside a double-quoted PowerShell string through Literal, and the script prints
  // only the new certificate's thumbprint.
  auto r = powershell::Run(run, "$cert = Import-PfxCertificate -FilePath \"" + Literal(path) +
                                    "\" -CertStoreLocation \"Cert:\\LocalMachine\\My\"; Write-Output $cert.Thumbprint");
  if (!r.status) {
    logging::Error("❌ PFX Certificate import failed: " + r.status.error().message());
    return util::Fail("failed to import PFX: " + runner::Quote(r.output));
  }
  std::string thumbprint(text::TrimSpace(r.output));
  // A successful run that prints no thumbprint is treated as a failure, because every binding step
  // needs it.
  if (thumbprint.empty()) {
    logging::Error("❌ Failed to obtain certificate thumbprint");
    return util::Fail("failed to obtain certificate thumbprint");
  }
  logging::Info("✅ Certificate imported. Thumbprint: " + thumbprint);
  return thumbprint;
}

util::Result<std::vector<Binding>> getBindings(const powershell::Runner& run, const std::string& site) {
  logging::Info("🔍 Searching HTTPS bindings for site '" + site + "'...");
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\t" + kImportModule,
                                       "\t\tGet-WebBinding -Name \"" + Literal(site) + "\" -Protocol https | ConvertTo-Json",
                                       "\t"}));
  // clang-format on
  if (!r.status) {
    logging::Error("❌ Failed obtaining HTTPS bindings: " + r.status.error().message());
    return util::Fail("failed to obtain IIS bindings: " + runner::Quote(text::TrimSpace(r.output)));
  }
  // A successful run with no output is treated as the site having no HTTPS binding.
  if (text::TrimSpace(r.output).empty()) {
    logging::Error("❌ No HTTPS bindings found for IIS site: " + site);
    return util::Fail("no HTTPS bindings found for IIS site '" + site + "'");
  }
  // A lone binding arrives as a single JSON object rather than an array; decodeList handles both.
  auto bindings = decodeBindings(r.output);
  if (!bindings) {
    logging::Error("❌ Failed to parse IIS bindings JSON");
    return util::Fail("Failed to parse IIS bindings JSON");
  }
  logging::Info("✅ Found " + std::to_string(bindings->size()) + " HTTPS bindings");
  return std::move(*bindings);
}

// Return the text of member `name` of `object` (empty when missing or null), or nothing when a
// member of that name, in any letter case, holds something other than a string or null.
std::optional<std::string> member(const Json& object, std::string_view name) {
  // A member whose name matches exactly wins over one that matches only when case is ignored;
  // among several of the latter, the last one seen is used. With "Protocol":"http" and
  // "protocol":"https", "protocol" gives "https".
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!text::EqualFold(it.key(), name)) continue;
    // A name match that holds a number, object or array fails the whole lookup, even when a string
    // member of that name also exists.
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it.key() == name) {
      exact = &*it;
    } else {
      folded = &*it;
    }
  }
  const Json* chosen = exact ? exact : folded;
  if (!chosen || chosen->is_null()) return std::string();
  return chosen->get<std::string>();
}

std::optional<Binding> decodeBinding(const Json& value) {
  // A null element decodes to an empty Binding instead of failing the list.
  if (value.is_null()) return Binding{};
  if (!value.is_object()) return std::nullopt;
  auto information = member(value, "bindingInformation");
  auto protocol = member(value, "protocol");
  if (!information || !protocol) return std::nullopt;
  return Binding{std::move(*information), std::move(*protocol)};
}

std::optional<SiteBinding> decodeSiteBinding(const Json& value) {
  if (value.is_null()) return SiteBinding{};
  if (!value.is_object()) return std::nullopt;
  auto site = member(value, "site");
  auto information = member(value, "bindingInformation");
  auto hash = member(value, "certificateHash");
  if (!site || !information || !hash) return std::nullopt;
  return SiteBinding{std::move(*site), std::move(*information), std::move(*hash)};
}

// Return the values in JSON text `output`, each decoded by `decode`: an array of them, or one
// alone (PowerShell prints a lone element as the element itself), null being none.
template <typename T, typename Decode>
std::optional<std::vector<T>> decodeList(std::string_view output, Decode decode) {
  // Parsing with exceptions turned off gives a discarded value for text that is not JSON, which is
  // reported as nothing instead of throwing.
  Json doc = Json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<T> list;
  if (doc.is_null()) return list;
  // A lone object is wrapped into a one-element array; a lone string, number or boolean is
  // rejected.
  if (!doc.is_array()) {
    if (!doc.is_object()) return std::nullopt;
    doc = Json::array({std::move(doc)});
  }
  for (const auto& element : doc) {
    auto decoded = decode(element);
    // One element that cannot be decoded fails the whole list, so callers never act on a partial
    // listing.
    if (!decoded) return std::nullopt;
    list.push_back(std::move(*decoded));
  }
  return list;
}

// The script selects the site's HTTPS bindings that end in ":port:host", whatever their address,
// and throws when none match. It then attaches the thumbprint from the machine's "MY" store to the
// selected binding.
util::Status updateBinding(const powershell::Runner& run, const Binding& binding, const BindingParts& parts,
                           const std::string& thumbprint, const std::string& site) {
  logging::Info("🔄 Assigning certificate to binding '" + binding.BindingInformation + "'");
  // clang-format off
  auto r = powershell::Run(run, Lines({"",
                                       "\t\t" + kImportModule,
                                       "",
                                       "\t\t$binding = Get-WebBinding -Name \"" + Literal(site) + "\" -Protocol https |",
                                       "\t\t\tWhere-Object {",
                                       "\t\t\t\t$_.bindingInformation -like \"*:" + Literal(parts.Port) + ":" +
                                           Literal(parts.Host) + "\"",
                                       "\t\t\t}",
                                       "",
                                       "\t\tif ($null -eq $binding) {",
                                       "\t\t\tthrow \"HTTPS binding not found\"",
                                       "\t\t}",
                                       "",
                                       "\t\t$binding.AddSslCertificate(",
                                       "\t\t\t\"" + Literal(thumbprint) + "\",",
                                       "\t\t\t\"MY\"",
                                       "\t\t)",
                                       "\t"}));
  // clang-format on
  if (!r.status) {
    logging::Error("❌ Failed assigning certificate to binding '" + binding.BindingInformation +
                   "': " + r.status.error().message());
    return util::Fail(
        util::Error("failed updating IIS SSL binding: " + runner::Quote(text::TrimSpace(r.output)), r.status.error()));
  }
  logging::Info("✅ Certificate assigned to binding '" + binding.BindingInformation + "'");
  return {};
}

// Each binding given the certificate is added to `done`.
util::Status updateBindings(const powershell::Runner& run, const std::vector<Binding>& bindings,
                            const std::string& hostname, const std::string& thumbprint, const std::string& site,
                            std::vector<SiteBinding>& done) {
  bool matched = false;
  for (const auto& binding : bindings) {
    // A binding information string with fewer than two colon-separated fields has no port.
    auto parts = getBindingParts(binding);
    if (!parts) {
      // IIS always reports address, port and host name; a binding without a port cannot be
      // selected by the assignment, so it is passed over rather than ending the installation.
      logging::Error("❌ Skipping HTTPS binding without port: '" + binding.BindingInformation + "'");
      continue;
    }
    bool matches = hostname.empty() ? parts->Host.empty() : text::EqualFold(parts->Host, hostname);
    if (!matches) continue;
    matched = true;
    // The first failed assignment stops the loop, so bindings after it keep their old certificate.
    if (auto st = updateBinding(run, binding, *parts, thumbprint, site); !st) {
      logging::Error("❌ Failed updating IIS bindings: " + st.error().message());
      return st;
    }
    // These are recorded so that rebindChoice will not assign the same certificate to them a
    // second time.
    done.push_back({site, binding.BindingInformation, thumbprint});
  }
  // Success needs at least one matching binding; bindings skipped for having no port never count
  // as a match.
  if (matched) return {};
  if (hostname.empty()) {
    logging::Error("❌ HTTPS binding without hostname not found");
    return util::Fail("HTTPS binding without hostname not found");
  }
  std::string message = "HTTPS binding with hostname '" + hostname + "' not found";
  logging::Error("❌ " + message);
  return util::Fail(message);
}

// The HTTPS bindings of every site with the thumbprint of each one's certificate. An array is
// printed even for one binding or none.
// clang-format off
const std::string kEverySiteBindings = Lines({"",
                                              "\t\t" + kImportModule,
                                              "\t\t$found = @(Get-Website | ForEach-Object {",
                                              "\t\t\t$site = $_.Name",
                                              "\t\t\t$_.bindings.Collection | Where-Object { $_.protocol -eq \"https\" } | ForEach-Object {",
                                              "\t\t\t\t[pscustomobject]@{ site = $site; bindingInformation = $_.bindingInformation; "
                                                  "certificateHash = $_.certificateHash }",
                                              "\t\t\t}",
                                              "\t\t})",
                                              "\t\tConvertTo-Json -InputObject $found -Compress",
                                              "\t"});
// clang-format on

// Give certificate `thumbprint` to every HTTPS binding of any site that uses certificate
// `previous`, but those in `done`.
util::Status rebindPrevious(const powershell::Runner& run, const std::string& previous, const std::string& thumbprint,
                            const std::vector<SiteBinding>& done) {
  logging::Info("🔍 Searching every site's HTTPS bindings on the previous certificate " + previous + "...");
  // The listing covers every site, not only the configured one.
  auto r = powershell::Run(run, kEverySiteBindings);
  if (!r.status) {
    logging::Error("❌ Failed listing every site's HTTPS bindings: " + r.status.error().message());
    return util::Fail(
        util::Error("failed to list the HTTPS bindings of every IIS site: " + runner::Quote(text::TrimSpace(r.output)),
                    r.status.error()));
  }
  auto listed = decodeSiteBindings(r.output);
  if (!listed) {
    logging::Error("❌ Failed to parse the JSON of every site's HTTPS bindings");
    return util::Fail("Failed to parse the JSON of every IIS site's HTTPS bindings");
  }
  const auto chosen = rebindChoice(*listed, previous, done);
  logging::Info("✅ Found " + std::to_string(chosen.size()) + " more HTTPS bindings on the previous certificate");
  for (const auto& b : chosen) {
    logging::Info("🔁 Site '" + b.Site + "' used the previous certificate");
    const Binding binding{b.BindingInformation, "https"};
    // rebindChoice keeps only bindings whose parts parse, so dereferencing here always finds a
    // value.
    if (auto st = updateBinding(run, binding, *getBindingParts(binding), thumbprint, b.Site); !st) {
      logging::Error("❌ Failed moving IIS bindings off the previous certificate: " + st.error().message());
      return st;
    }
  }
  return {};
}

// Return the previous certificate's thumbprint when `installation` asks for "rebind: previous"
// or "remove_previous" and one was stored; nothing when it asks for neither or none was.
util::Result<std::optional<std::string>> previousToUse(const config::Installation& installation,
                                                       const store::StoreLocation& location, bool removeOld) {
  // Any non-empty "rebind" value counts as asking. When neither rebinding nor removal is asked
  // for, the backup folder is never read.
  if (installation.Get("rebind").empty() && !removeOld) return std::nullopt;
  auto previous = previousThumbprint(location.BackupDir);
  if (!previous) {
    util::Error error = util::Wrap("cannot read the previous certificate", std::move(previous).error());
    logging::Error("❌ " + error.message());
    return util::Fail(std::move(error));
  }
  // When no certificate is stored, the empty result goes back to the caller after logging, and the
  // caller then skips both rebinding and removal.
  if (!*previous) {
    logging::Info(installation.Get("rebind").empty() ? "✅ No previous certificate stored: none to remove"
                                                     : "✅ No previous certificate stored: no other binding to rebind");
  }
  return *previous;
}

// Return what became of the previous certificate `previous` once the installation of
// `thumbprint` succeeded: removed with its key from the machine's store unless an HTTPS binding
// of any site (listed now) or a registry value (`usedBy`) still names it. Nothing here fails the
// installation: the text says what was not removed and why.
std::string removePrevious(const powershell::Runner& run, const std::string& previous, const std::string& thumbprint,
                           const UsedElsewhere& usedBy) {
  const std::string named = "the previous certificate " + previous;
  const auto kept = [&](const std::string& why) {
    logging::Info("✅ The previous certificate " + previous + " was kept: " + why);
    return named + " was kept: " + why;
  };
  const auto notRemoved = [&](const std::string& why) {
    logging::Error("❌ The previous certificate " + previous + " could not be removed: " + why);
    return named + " could not be removed: " + why;
  };
  // Thumbprints compare without regard to case, so reinstalling the same certificate never removes
  // it.
  if (text::EqualFold(previous, thumbprint)) return kept("it is the certificate installed");
  logging::Info("🔍 Checking that nothing names the previous certificate " + previous + " before removing it...");
  // The listing is taken after the bindings have been updated, so bindings already moved to the
  // new certificate no longer hold the old one.
  auto r = powershell::Run(run, kEverySiteBindings);
  if (!r.status) {
    return kept("listing the HTTPS bindings of every IIS site failed: " +
                runner::Quote(text::TrimSpace(r.output.empty() ? r.status.error().message() : r.output)));
  }
  auto listed = decodeSiteBindings(r.output);
  if (!listed) return kept("the listing of every IIS site's HTTPS bindings is no JSON");
  for (const auto& b : *listed) {
    // Whitespace is trimmed and case is ignored, so hashes that differ only in spacing or letter
    // case still count as naming the certificate.
    if (text::EqualFold(text::TrimSpace(b.CertificateHash), previous)) {
      return kept("the IIS binding '" + b.BindingInformation + "' of site '" + b.Site + "' still names it");
    }
  }
  // An empty `usedBy` skips the registry check; if the check itself fails, the certificate is kept
  // and the error text says why.
  if (usedBy) {
    auto user = usedBy(previous);
    if (!user) return kept(user.error().message());
    if (!user->empty()) return kept(*user + " still names it");
  }
  logging::Info("🗑 Removing the previous certificate " + previous + " with its key...");
  auto removed = powershell::Run(run, removalText(previous));
  const std::string said(text::TrimSpace(removed.output));
  if (!removed.status) return notRemoved(runner::Quote(said.empty() ? removed.status.error().message() : said));
  // The removal script prints "absent" or "removed"; any other text is treated as a failure, even
  // though the run succeeded.
  if (said == "absent") {
    logging::Info("✅ The previous certificate " + previous + " was not in the store");
    return named + " was not in the store any more";
  }
  if (said != "removed") return notRemoved("unexpected output " + runner::Quote(said));
  logging::Info("✅ The previous certificate " + previous + " was removed");
  return named + " was removed";
}

}  // namespace

std::optional<std::vector<Binding>> decodeBindings(std::string_view output) {
  return decodeList<Binding>(output, decodeBinding);
}

std::optional<std::vector<SiteBinding>> decodeSiteBindings(std::string_view output) {
  return decodeList<SiteBinding>(output, decodeSiteBinding);
}

// A Stat error or a file without a CERTIFICATE block fails; a missing file means no previous
// certificate. The thumbprint is the SHA-1 of the first block's DER, and callers compare it while
// ignoring case.
util::Result<std::optional<std::string>> previousThumbprint(const std::string& backupDir) {
  const std::string path = fs::Join(backupDir, paths::kCertFile);
  auto found = fs::Stat(path);
  if (!found) return util::Fail(std::move(found).error());
  if (!*found) return std::nullopt;
  auto text = fs::ReadFile(path);
  if (!text) return util::Fail(std::move(text).error());
  auto der = pem::Block(*text, "CERTIFICATE");
  if (!der) return util::Fail(path + " holds no certificate");
  return sha1::Hex(*der);
}

std::vector<SiteBinding> rebindChoice(const std::vector<SiteBinding>& listed, const std::string& previous,
                                      const std::vector<SiteBinding>& done) {
  // The assignment gives the certificate to every binding of a site like "*:<port>:<host>", so
  // one binding stands for all that share its site, port and host name.
  const auto same = [](const SiteBinding& a, const BindingParts& pa, const SiteBinding& b) {
    // getBindingParts takes a Binding, so the protocol is left empty because only the information
    // string is parsed.
    auto pb = getBindingParts({b.BindingInformation, ""});
    return pb && text::EqualFold(a.Site, b.Site) && pa.Port == pb->Port && text::EqualFold(pa.Host, pb->Host);
  };
  std::vector<SiteBinding> chosen;
  for (const auto& b : listed) {
    // An empty `previous` chooses nothing.
    if (previous.empty() || !text::EqualFold(text::TrimSpace(b.CertificateHash), previous)) continue;
    auto parts = getBindingParts({b.BindingInformation, ""});
    if (!parts) continue;
    const auto covered = [&](const SiteBinding& other) { return same(b, *parts, other); };
    if (std::any_of(done.begin(), done.end(), covered) || std::any_of(chosen.begin(), chosen.end(), covered)) continue;
    chosen.push_back(b);
  }
  return chosen;
}

// -DeleteKey also deletes the certificate's private key, and the printed word tells removePrevious
// which case happened.
std::string removalText(const std::string& thumbprint) {
  // clang-format off
  return Lines({"",
                "\t\t$path = \"Cert:\\LocalMachine\\My\\" + Literal(thumbprint) + "\"",
                "\t\tif (Test-Path -LiteralPath $path) {",
                "\t\t\tRemove-Item -LiteralPath $path -DeleteKey -ErrorAction Stop",
                "\t\t\tWrite-Output \"removed\"",
                "\t\t} else {",
                "\t\t\tWrite-Output \"absent\"",
                "\t\t}",
                "\t"});
  // clang-format on
}

std::optional<BindingParts> getBindingParts(const Binding& binding) {
  // Fields are split on every colon: "*:443:" gives address "*", port "443" and an empty host, and
  // a two-field string also gets an empty host.
  auto pieces = text::Split(binding.BindingInformation, ':');
  if (pieces.size() < 2) return std::nullopt;
  return BindingParts{pieces[0], pieces[1], pieces.size() >= 3 ? pieces[2] : std::string()};
}

util::Result<std::string> install(const config::Installation& installation, const store::StoreLocation& location,
                                  const powershell::Runner& run, const UsedElsewhere& usedBy) {
  TRY(validateIIS(run));
  const std::string site = installation.Get("site");
  // A missing rule value is reported as a missing site, whichever rule was broken.
  if (!config::Missing(kRule, installation).empty()) {
    logging::Error("❌ Missing 'site' in IIS installation config");
    return util::Fail("Missing 'site' in IIS installation config");
  }
  if (auto wrong = config::WrongValues(kRule, installation); !wrong.empty()) {
    const std::string key(wrong.front()->name);
    std::string message = "Unknown '" + key + "' value '" + installation.Get(key) +
                          "' in IIS installation config: it takes " + config::TakenValues(*wrong.front());
    logging::Error("❌ " + message);
    return util::Fail(message);
  }
  // An invalid remove_previous value fails here, before anything on the server has changed.
  auto removeOld = machine::Flag(installation, std::string(machine::kRemovePrevious.name), false);
  if (!removeOld) {
    logging::Error("❌ " + removeOld.error().message());
    return util::Fail(std::move(removeOld).error());
  }
  TRY(validateSite(run, site));
  auto path = validatePFX(location);
  if (!path) {
    logging::Error("Error validating pfx path: " + path.error().message());
    return util::Fail(std::move(path).error());
  }
  // Read before anything changes, so that a previous certificate that cannot be read leaves the
  // server as it was.
  std::optional<std::string> previous;
  TRY_ASSIGN(previous, previousToUse(installation, location, *removeOld));
  std::string thumbprint;
  // From this import on, the server is changed; a failure in a later step leaves the certificate
  // imported.
  TRY_ASSIGN(thumbprint, importPFX(run, *path));
  std::vector<Binding> bindings;
  TRY_ASSIGN(bindings, getBindings(run, site));
  std::vector<SiteBinding> done;
  TRY(updateBindings(run, bindings, installation.Get("hostname"), thumbprint, site, done));
  // With no previous certificate to act on, the installation ends here with an empty result text.
  if (!previous) return std::string();
  if (!installation.Get("rebind").empty()) {
    if (text::EqualFold(*previous, thumbprint)) {
      logging::Info("✅ The previous certificate is the one installed: no other binding to rebind");
    } else {
      TRY(rebindPrevious(run, *previous, thumbprint, done));
    }
  }
  // The text from removePrevious becomes the result, and a certificate that could not be removed
  // never fails the installation.
  if (*removeOld) return removePrevious(run, *previous, thumbprint, usedBy);
  return std::string();
}

util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location) {
  // Where the system has no registry, no registry value can name the certificate.
  const UsedElsewhere usedBy = [](const std::string& thumbprint) -> util::Result<std::string> {
    // Where no certificate store is available, the empty text means no registry value names the
    // thumbprint.
    if (!certstore::Available()) return std::string();
    return machine::UsedBy(machine::Real(), thumbprint, false);
  };
  return install(installation, location, ctx.run, usedBy);
}

}  // namespace iis
