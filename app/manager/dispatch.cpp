#include "app/manager/manager.hpp"

namespace manager {

std::vector<DispatchRow> DispatchTable() {
  return {
      {"CSR_UPDATE", RunCSR, "Error updating CSR: "},
      {"CERT_INSTALL", RunInstalls, "Installation error: "},
  };
}

}  // namespace manager
