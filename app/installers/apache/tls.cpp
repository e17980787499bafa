// Which certificate a running server presents, asked with openssl s_client and compared with
// the installed one by its DER bytes.
#include <algorithm>
#include <string_view>
#include <thread>

#include "app/installers/apache/apache.hpp"
#include "app/openssl/openssl.hpp"
#include "app/utils/console/console.hpp"
#include "util/fs.hpp"
#include "util/pem.hpp"
#include "util/timer.hpp"

namespace apache {
namespace {

// Return the last non-empty line of `output`, at most 200 bytes of it.
std::string lastLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  auto nl = output.find_last_of('\n');
  std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line.substr(0, 200));
}

}  // namespace

util::Status verifyServed(const std::string& address, const std::string& certFile, std::chrono::milliseconds window) {
  auto fail = [](const std::string& seen) { return util::Fail("apache did not serve the new certificate: " + seen); };
  auto installedText = fs::ReadFile(certFile);
  if (!installedText) return fail(installedText.error().message());
  auto installed = pem::Block(*installedText, "CERTIFICATE");
  if (!installed) return fail("no certificate in " + certFile);

  const auto deadline = timer::Clock::now() + window;
  std::string seen;
  for (;;) {
    // Each attempt is bounded by what is left of the window (at least a second), so a server
    // that accepts and never answers cannot hold the installation.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - timer::Clock::now());
    auto run = console::ExecuteWithTimeout(std::max(left, std::chrono::milliseconds(1000)), openssl::Program(),
                                           {"s_client", "-connect", address});
    auto served = pem::Block(run.output, "CERTIFICATE");
    if (served && *served == *installed) return {};
    if (served) {
      seen = address + " served serial " + pem::Serial(*served) + ", installed serial " + pem::Serial(*installed);
    } else {
      std::string detail = lastLine(run.output);
      if (detail.empty()) detail = run.status ? "no certificate" : run.status.error().message();
      seen = "no certificate from " + address + " within " + console::FormatDuration(window) + ": " + detail;
    }
    if (timer::Clock::now() + std::chrono::milliseconds(250) >= deadline) return fail(seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace apache
