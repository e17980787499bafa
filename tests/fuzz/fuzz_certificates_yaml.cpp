// The certificates.yaml decoder on arbitrary bytes: accept or reject, never crash, hang or
// expand beyond its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseCertificatesConfig(text);
  if (cfg) {
    std::size_t installations = 0;
    for (const auto& c : cfg->Certificates) installations += c.Installations.size();
    if (cfg->Certificates.size() > 100'000 || installations > 100'000) __builtin_trap();
  }
  return 0;
}
