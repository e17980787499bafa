#include "app/check/check.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/heartbeat/heartbeat.hpp"
#include "app/bootstrap/bootstrap.hpp"
#include "app/check/targets.hpp"
#include "app/config/config.hpp"
#include "app/httpclient/httpclient.hpp"
#include "app/installers/types/types.hpp"
#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/settings/settings.hpp"
#include "util/acl.hpp"
#include "util/out.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8path.hpp"

namespace check {
namespace {

std::string keysOf(const config::Installation& inst) {
  std::string keys;
  for (const auto& [key, value] : inst.Config) {
    if (!keys.empty()) keys += ", ";
    keys += text::Visible(key);
  }
  return keys.empty() ? "no keys" : "keys: " + keys;
}

// Return true when `path` is absolute on this platform ("/x"; on Windows "C:\\x" or "\\\\server\\x").
bool isAbsolute(const std::string& path) { return utf8path::ToPath(path).is_absolute(); }

// The values of files and commands: a destination must be absolute, since a service resolves a
// relative one against its own working folder, not the administrator's; a value holding an
// invisible character may not be what the administrator sees in an editor.
void checkValues(const config::Installation& inst, const std::string& where, std::vector<std::string>& problems) {
  for (const auto& [key, value] : inst.Config) {
    auto kind = config::KindOfKey(types::Rules(), key);
    if (!kind || *kind == config::KeyKind::other || value.empty()) continue;
    const std::string name = '"' + key + "\" " + text::Visible(value);
    if (text::Visible(value) != value) out::Warning(where + name + " holds an invisible character");
    if (*kind == config::KeyKind::destination && !isAbsolute(value)) {
      problems.push_back(where + name +
                         ": a relative path, which a service resolves against its own working "
                         "folder: write it from the root");
    }
  }
}

// The key that the certificate's CSR renewals make or keep, shown when its entry chooses one.
void checkKey(const config::CertificateConfig& cert, const std::string& name, std::vector<std::string>& problems) {
  auto type = config::KeyTypeOf(cert);
  auto reuse = config::ReuseKeyOf(cert);
  if (!type) problems.push_back(name + ": " + type.error().message());
  if (!reuse) problems.push_back(name + ": " + reuse.error().message());
  if (type && reuse && (!cert.Key.empty() || !cert.ReuseKey.empty())) {
    out::Line("    key: " + std::string(config::KeyTypeName(*type)) +
              (*reuse ? ", kept across renewals" : ", new at every renewal"));
  }
}

// A warning (out::Warning) leaves the exit status alone: the configuration works, but perhaps not
// as meant.
void checkInstallations(const config::DecodedConfig& decoded, std::vector<std::string>& problems) {
  const config::CertificatesConfig& cfg = decoded.config;
  for (const auto& k : decoded.unknownKeys) problems.push_back(config::DescribeUnknownKey(k, cfg, types::Rules()));
  // Without an id the entry reads as certificate 0, which no installation task names.
  for (const auto& [index, line] : decoded.withoutId) {
    problems.push_back("certificate entry " + std::to_string(index + 1) + ", line " + std::to_string(line) +
                       ": no \"id\": its installations belong to no certificate");
  }
  if (decoded.moreUnknownKeys > 0) problems.push_back(std::to_string(decoded.moreUnknownKeys) + " more unknown keys");
  if (cfg.Certificates.empty()) {
    out::Line("  no certificates");
    out::Warning("no certificates are configured: every installation task will fail");
  }
  std::vector<std::int64_t> seen;
  for (const auto& cert : cfg.Certificates) {
    const std::string name = "certificate " + std::to_string(cert.ID);
    bool again = std::find(seen.begin(), seen.end(), cert.ID) != seen.end();
    seen.push_back(cert.ID);
    out::Line("  " + name + (again ? " (again: only the first entry with this id is used)" : ""));
    checkKey(cert, name, problems);
    if (cert.Installations.empty()) {
      out::Line("    no installations");
      out::Warning(name + " has no installations: its installation tasks install nothing");
    }
    for (const auto& inst : cert.Installations) {
      const std::string id = text::Visible(inst.ID), type = text::Visible(inst.Type);
      out::Line("    installation \"" + id + "\": type " + type + ", " + keysOf(inst));
      const std::string where = name + ", installation \"" + id + "\" (" + type + "): ";
      for (const auto& p : InstallationProblems(types::Rules(), inst)) problems.push_back(where + p);
      for (const auto& p : TargetProblems(inst, cert.Installations)) problems.push_back(where + p);
      checkValues(inst, where, problems);
    }
  }
}

// The token and the private keys: readable by their owner alone (on Windows, by no ordinary user).
void checkSecrets(std::vector<std::string>& problems) {
  if (auto exposed = bootstrap::EnvFileExposed()) problems.push_back(*exposed);
  const std::string privateKeys = paths::PrivateKeys();
  if (auto found = acl::FirstReadableByOthers(privateKeys); !found) {
    problems.push_back("Cannot tell who can read the private keys: " + found.error().message());
  } else if (*found) {
    problems.push_back(**found + " can be read by other users; private keys must not be");
  }
}

}  // namespace

util::Status Run() {
  TRY(bootstrap::InitBaseDir());
  std::vector<std::string> problems;

  out::Line("Environment file: " + paths::Env());
  if (auto st = config::LoadEnvFile(paths::Env()); !st) {
    problems.push_back("Error loading .env file: " + st.error().message());
  }
  const std::string url = settings::ApiUrl();
  const std::string token = settings::ApiToken();
  // A password in the URL is as secret as the token.
  const std::string shownUrl = httpclient::Redact(url);
  out::Line(std::string("  ") + settings::kApiUrl + ": " + (url.empty() ? std::string("(not set)") : shownUrl));
  out::Line(std::string("  ") + settings::kApiToken + ": " + (token.empty() ? "not set" : "set"));
  if (url.empty()) problems.push_back(std::string(settings::kApiUrl) + " is not set");
  if (token.empty()) problems.push_back(std::string(settings::kApiToken) + " is not set");
  checkSecrets(problems);
  for (auto& p : bootstrap::DataFolderProblems()) problems.push_back(std::move(p));

  out::Line("Installation configuration: " + paths::CertConfigYaml());
  if (auto decoded = config::DecodeYamlFile(paths::CertConfigYaml(), types::Rules()); decoded) {
    checkInstallations(*decoded, problems);
  } else {
    problems.push_back(decoded.error().message());
  }

  if (auto openssl = process::LookPath(openssl::Program()); openssl) {
    out::Line("openssl: " + *openssl);
  } else {
    problems.push_back("openssl not found: " + openssl.error().message());
  }

  if (!url.empty()) {
    httpclient::SetDefault(httpclient::New(token));
    if (auto st = heartbeat::Heartbeat(); st) {
      out::Line("Heartbeat: accepted by " + shownUrl);
    } else {
      problems.push_back("Heartbeat to " + shownUrl + " failed: " + st.error().error.message());
    }
  }

  if (problems.empty()) {
    out::Line("The configuration is usable.");
    return {};
  }
  std::string all;
  for (const auto& p : problems) {
    if (!all.empty()) all += '\n';
    all += p;
  }
  return util::Fail(all);
}

}  // namespace check
