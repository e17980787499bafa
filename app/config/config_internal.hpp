// Inside the configuration module (and its tests): decoding with the bounds given.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/config/config.hpp"
#include "util/error.hpp"

namespace config {

// The most that a certificates.yaml may decode to. Aliases let a small file stand for a huge
// configuration (a list of a thousand aliases of a list of a thousand installations).
struct DecodeLimits {
  std::size_t certificates = 100'000;
  std::size_t installations = 100'000;
  std::size_t configEntries = 1'000'000;
  std::size_t textBytes = 64u << 20;  // of keys and values, each time an alias repeats one
};

// Return DecodeCertificatesConfig(`text`, `rules`) with the bounds `limits` in place of the
// agent's own.
util::Result<DecodedConfig> decodeWithin(std::string_view text, const TypeRules& rules, const DecodeLimits& limits);

}  // namespace config
