/*
 * Builds the Remote Desktop plan that the shared machine installer carries out. The listener's
 * current thumbprint is kept as previous, the certificate goes to the machine My store readable by
 * NETWORK SERVICE, and the listener's value gets the new thumbprint as binary bytes.
 */
#include "app/installers/rdp/rdp.hpp"

namespace rdp {
namespace {

// The account Remote Desktop Services run as: it must read the key.
constexpr const char* kReader = "NT AUTHORITY\\NETWORK SERVICE";

// Each two hex digits become one byte, as "a1ff" gives 0xA1 then 0xFF; an odd last digit is
// dropped.
std::string bytesOf(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation&,
                                     const machine::Certificate& cert) {
  machine::Plan plan;
  registry::Value before;
  TRY_ASSIGN(before, m.ReadValue(machine::kRdpKey, machine::kRdpValue));
  plan.previous.push_back(machine::ThumbprintIn(before));
  plan.stores = {certstore::Store::machineMy};
  plan.readers = {kReader};
  plan.values = {{machine::kRdpKey, machine::kRdpValue, registry::Binary(bytesOf(cert.thumbprint))}};
  return plan;
}

util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location) {
  return machine::InstallHere(ctx, installation, location, MakePlan);
}

}  // namespace rdp
