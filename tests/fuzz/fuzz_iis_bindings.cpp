// The IIS bindings decoder and the binding split on arbitrary bytes: PowerShell's output comes
// from another program and may be anything; decoding must accept or reject, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/installers/iis/iis_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bindings = iis::decodeBindings(text);
  if (!bindings) return 0;
  for (const auto& b : *bindings) {
    auto parts = iis::getBindingParts(b);
    // The parts are pieces of the information, so none can be longer than it.
    if (parts && (parts->Address.size() + parts->Port.size() + parts->Host.size() > b.BindingInformation.size()))
      __builtin_trap();
  }
  return 0;
}
