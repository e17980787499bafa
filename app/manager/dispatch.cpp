#include "app/installers/apache/apache.hpp"
#include "app/installers/files/files.hpp"
#include "app/installers/iis/iis.hpp"
#include "app/installers/nginx/nginx.hpp"
#include "app/installers/windowsexchange/windowsexchange.hpp"
#include "app/manager/manager.hpp"

namespace manager {

std::vector<DispatchRow> DispatchTable() {
  return {
      {"CSR_UPDATE", RunCSR, "Error updating CSR: "},
      {"CERT_INSTALL", RunInstalls, "Installation error: "},
  };
}

std::vector<InstallerRow> InstallerTable() {
  return {
      {"apache", apache::Install, "Apache install failed: "},
      {"iis", iis::Install, "IIS install failed: "},
      {"windows_exchange", windowsexchange::Install, "Windows Exchange install failed: "},
      {"nginx", nginx::Install, "nginx install failed: "},
      {"files", files::Install, "files install failed: "},
  };
}

}  // namespace manager
