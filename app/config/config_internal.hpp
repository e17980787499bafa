// Inside the configuration module (and its tests): the readers below the agent's own, the
// installer rules' key lists, and decoding with the bounds given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "util/error.hpp"

namespace config {

// Return every config key that `rule`'s type reads, in its order.
std::vector<std::string_view> KnownKeys(const TypeRule& rule);
// Return every config key that installer type `type` reads by `rules`; empty for an unknown type.
std::vector<std::string_view> KnownKeys(const TypeRules& rules, std::string_view type);
// Return the config keys of `inst` that its type does not read by `rules`, in key order; empty
// for an unknown type, whose keys cannot be judged.
std::vector<std::string> UnknownConfigKeys(const TypeRules& rules, const Installation& inst);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Return the key and value pairs of environment-file text `text`, in file order
// (a key given twice appears once, with its last value), or the reason it is rejected.
util::Result<EnvPairs> ParseEnv(std::string_view text);

// Return the configuration decoded from YAML text `text` with its unknown keys (config keys
// judged by `rules`); errors begin with "line N: " where the text tells the line.
util::Result<DecodedConfig> DecodeYamlText(std::string_view text, const TypeRules& rules);

// Return the configuration alone decoded from YAML text `text`, its unknown keys dropped and no
// type's config keys judged (errors begin with "yaml: ").
util::Result<CertificatesConfig> ConfigFromYamlText(std::string_view text);

// Return the configuration alone read from the file at `path`, as DecodeYamlFile with no rules.
util::Result<CertificatesConfig> ConfigFromYamlFile(const std::string& path);

// Replace the process-wide configuration with `cfg`.
void SetCertificates(CertificatesConfig cfg);

// The most that a certificates.yaml may decode to. Aliases let a small file stand for a huge
// configuration (a list of a thousand aliases of a list of a thousand installations).
struct DecodeLimits {
  std::size_t certificates = 100'000;
  std::size_t installations = 100'000;
  std::size_t configEntries = 1'000'000;
  std::size_t textBytes = 64u << 20;  // of keys and values, each time an alias repeats one
};

// Return DecodeYamlText(`text`, `rules`) with the bounds `limits` in place of the
// agent's own.
util::Result<DecodedConfig> decodeWithin(std::string_view text, const TypeRules& rules, const DecodeLimits& limits);

}  // namespace config
