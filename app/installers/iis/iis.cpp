#include "app/installers/iis/iis_internal.hpp"

#include <nlohmann/json.hpp>

#include "app/pfx/pfx.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace iis {
namespace {

using powershell::Lines;
using powershell::Literal;
using Json = nlohmann::ordered_json;

const std::string kImportModule = "Import-Module WebAdministration -ErrorAction Stop";

util::Status validateIIS(const powershell::Runner& run) {
  logging::Info("🔍 Validating IIS installation...");
  auto r = powershell::Run(run, kImportModule);
  if (!r.status) {
    logging::Error("❌ IIS validation failed: " + r.status.error().message());
    return util::Fail("IIS is not installed: " + console::Quote(r.output));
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
  if (!r.status) {
    std::string message = "Failed validating IIS site '" + site + "': " + console::Quote(out);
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

util::Result<std::string> validatePFX(const std::string& path) { return pfx::Validate(path); }

util::Result<std::string> importPFX(const powershell::Runner& run, const std::string& path) {
  logging::Info("📦 Importing PFX certificate...");
  auto r = powershell::Run(run, "$cert = Import-PfxCertificate -FilePath \"" + Literal(path) +
                                    "\" -CertStoreLocation \"Cert:\\LocalMachine\\My\"; Write-Output $cert.Thumbprint");
  if (!r.status) {
    logging::Error("❌ PFX Certificate import failed: " + r.status.error().message());
    return util::Fail("failed to import PFX: " + console::Quote(r.output));
  }
  std::string thumbprint(text::TrimSpace(r.output));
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
    return util::Fail("failed to obtain IIS bindings: " + console::Quote(text::TrimSpace(r.output)));
  }
  if (text::TrimSpace(r.output).empty()) {
    logging::Error("❌ No HTTPS bindings found for IIS site: " + site);
    return util::Fail("no HTTPS bindings found for IIS site '" + site + "'");
  }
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
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!text::EqualFold(it.key(), name)) continue;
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
  if (value.is_null()) return Binding{};
  if (!value.is_object()) return std::nullopt;
  auto information = member(value, "bindingInformation");
  auto protocol = member(value, "protocol");
  if (!information || !protocol) return std::nullopt;
  return Binding{std::move(*information), std::move(*protocol)};
}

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
        util::Error("failed updating IIS SSL binding: " + console::Quote(text::TrimSpace(r.output)), r.status.error()));
  }
  logging::Info("✅ Certificate assigned to binding '" + binding.BindingInformation + "'");
  return {};
}

util::Status updateBindings(const powershell::Runner& run, const std::vector<Binding>& bindings,
                            const std::string& hostname, const std::string& thumbprint, const std::string& site) {
  bool matched = false;
  for (const auto& binding : bindings) {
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
    if (auto st = updateBinding(run, binding, *parts, thumbprint, site); !st) {
      logging::Error("❌ Failed updating IIS bindings: " + st.error().message());
      return st;
    }
  }
  if (matched) return {};
  if (hostname.empty()) {
    logging::Error("❌ HTTPS binding without hostname not found");
    return util::Fail("HTTPS binding without hostname not found");
  }
  std::string message = "HTTPS binding with hostname '" + hostname + "' not found";
  logging::Error("❌ " + message);
  return util::Fail(message);
}

}  // namespace

std::optional<std::vector<Binding>> decodeBindings(std::string_view output) {
  Json doc = Json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<Binding> bindings;
  if (doc.is_null()) return bindings;
  if (doc.is_array()) {
    for (const auto& element : doc) {
      auto binding = decodeBinding(element);
      if (!binding) return std::nullopt;
      bindings.push_back(std::move(*binding));
    }
    return bindings;
  }
  // PowerShell prints a lone binding as an object rather than an array of one.
  if (!doc.is_object()) return std::nullopt;
  auto binding = decodeBinding(doc);
  if (!binding) return std::nullopt;
  bindings.push_back(std::move(*binding));
  return bindings;
}

std::optional<BindingParts> getBindingParts(const Binding& binding) {
  auto pieces = text::Split(binding.BindingInformation, ':');
  if (pieces.size() < 2) return std::nullopt;
  return BindingParts{pieces[0], pieces[1], pieces.size() >= 3 ? pieces[2] : std::string()};
}

util::Status install(const config::Installation& installation, const store::StoreLocation& location,
                     const powershell::Runner& run) {
  TRY(validateIIS(run));
  const std::string site = installation.Get("site");
  if (!config::Missing(kKeys, installation).empty()) {
    logging::Error("❌ Missing 'site' in IIS installation config");
    return util::Fail("Missing 'site' in IIS installation config");
  }
  TRY(validateSite(run, site));
  auto path = validatePFX(location.PFXFile);
  if (!path) {
    logging::Error("Error validating pfx path: " + path.error().message());
    return util::Fail(std::move(path).error());
  }
  std::string thumbprint;
  TRY_ASSIGN(thumbprint, importPFX(run, *path));
  std::vector<Binding> bindings;
  TRY_ASSIGN(bindings, getBindings(run, site));
  return updateBindings(run, bindings, installation.Get("hostname"), thumbprint, site);
}

util::Status Install(config::Installation installation, store::StoreLocation location) {
  return install(installation, location, console::ExecuteWithTimeout);
}

}  // namespace iis
