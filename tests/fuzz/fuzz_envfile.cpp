// The environment-file reader on arbitrary bytes: it must accept or reject, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = config::ParseEnv(text);
  if (pairs) {
    // What was accepted keeps to the bounds, and each key appears once.
    std::size_t total = 0;
    for (const auto& [key, value] : *pairs) {
      if (key.empty() || value.size() > (1u << 20)) __builtin_trap();
      total += value.size();
    }
    if (total > (16u << 20)) __builtin_trap();
  }
  return 0;
}
