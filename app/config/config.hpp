// Configuration: the environment file and the installation configuration (certificates.yaml).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace config {

struct Installation {
  std::string ID;
  std::string Type;
  std::map<std::string, std::string> Config;
  // Return the value of config key `key`, or empty text when it is missing.
  std::string Get(const std::string& key) const {
    auto it = Config.find(key);
    return it == Config.end() ? std::string() : it->second;
  }
};

struct CertificateConfig {
  std::int64_t ID = 0;
  std::vector<Installation> Installations;
};

struct CertificatesConfig {
  std::vector<CertificateConfig> Certificates;
};

// The installer types an installation may name, compared exactly.
inline constexpr std::string_view kTypeIIS = "iis";
inline constexpr std::string_view kTypeExchange = "windows_exchange";
inline constexpr std::string_view kTypeApache = "apache";
inline constexpr std::string_view kTypeNginx = "nginx";
inline constexpr std::string_view kTypeFiles = "files";

// The config keys of one installer type.
struct TypeRule {
  std::string_view type;
  // Keys every installation of the type must set.
  std::vector<std::string_view> required;
  // Keys needed unless `alternative` is set ("fullchain_path" stands for "cert_path" and "chain_path").
  std::vector<std::string_view> requiredUnlessAlternative;
  std::string_view alternative;
  // Keys of which an installation must set at least one (none: no such rule).
  std::vector<std::string_view> atLeastOne;
  // Keys the type reads when they are set.
  std::vector<std::string_view> optional;
};

// Return the rule of installer type `type`, or nullptr for an unknown type.
const TypeRule* RuleFor(std::string_view type);

// Return true when `type` names an installer type.
bool KnownInstallerType(std::string_view type);
// Return every config key that installer type `type` reads (required ones first); empty for an
// unknown type.
std::vector<std::string_view> KnownKeys(std::string_view type);
// Return what keeps installation `inst` from being usable by its installer: an unknown type,
// or each required config key that is missing or empty; empty when it is usable.
std::vector<std::string> InstallationProblems(const Installation& inst);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Return the key and value pairs of environment-file text `text`, in file order
// (a key given twice appears once, with its last value), or the reason it is rejected.
util::Result<EnvPairs> ParseEnv(std::string_view text);

// Set every variable of the file at `path` that the process environment lacks.
util::Status LoadEnvFile(const std::string& path);

// Load the environment file into the process environment; return "Error loading .env file"
// with the reason attached as its cause.
util::Status Load();

// Return the configuration decoded from YAML text `text`.
util::Result<CertificatesConfig> ParseCertificatesConfig(std::string_view text);

// Return the configuration read from the file at `path`.
util::Result<CertificatesConfig> LoadCertificatesConfig(const std::string& path);

// Load `path` into the process-wide configuration; return the failure to read or decode it.
util::Status InitCertificatesConfig(const std::string& path);

// Replace the process-wide configuration with `cfg`.
void SetCertificates(CertificatesConfig cfg);

// Return the first entry whose ID is `id`, or nullptr.
const CertificateConfig* GetCertificateConfig(std::int64_t id);

}  // namespace config
