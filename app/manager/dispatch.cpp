/*
 * Maps each task type the server sends to the function that runs it and to its console error
 * prefix.
 */
#include "app/manager/manager.hpp"

namespace manager {

std::vector<DispatchRow> DispatchTable() {
  // The lambda fits RunCSR, which needs only the context's timer, to the TaskKind signature.
  return {
      {"CSR_UPDATE", [](const context::Context& ctx, std::int64_t id) { return RunCSR(id, ctx.timer); },
       "Error updating CSR: "},
      {"CERT_INSTALL", RunInstalls, "Installation error: "},
  };
}

}  // namespace manager
