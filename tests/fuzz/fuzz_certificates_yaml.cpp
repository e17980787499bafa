// The certificates.yaml decoder on arbitrary bytes: accept or reject, never crash, hang or
// expand beyond its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "app/installers/types/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = config::DecodeYamlText(text, types::Rules());
  if (decoded) {
    const auto& cfg = decoded->config;
    std::size_t installations = 0;
    for (const auto& c : cfg.Certificates) installations += c.Installations.size();
    if (cfg.Certificates.size() > 100'000 || installations > 100'000) __builtin_trap();
    if (decoded->unknownKeys.size() > 1000) __builtin_trap();
    // Every unknown key can be described, wherever the decoder placed it.
    for (const auto& k : decoded->unknownKeys) (void)config::DescribeUnknownKey(k, cfg, types::Rules());
  }
  return 0;
}
