#include "app/manager/manager.hpp"

namespace manager {

std::vector<DispatchRow> DispatchTable() {
  return {
      {"CSR_UPDATE", [](const context::Context&, std::int64_t id) { return RunCSR(id); }, "Error updating CSR: "},
      {"CERT_INSTALL", RunInstalls, "Installation error: "},
  };
}

}  // namespace manager
