// Whether a PKCS#12 bundle opens without a password, as the installers import it.
#include <string_view>

#include "app/openssl/openssl.hpp"
#include "app/utils/console/console.hpp"

namespace openssl {
namespace {

// Return the first non-empty line of `output`, at most 200 bytes of it.
std::string firstLine(std::string_view output) {
  while (!output.empty() && (output.front() == '\n' || output.front() == '\r')) output.remove_prefix(1);
  std::string_view line = output.substr(0, output.find_first_of("\r\n"));
  return std::string(line.substr(0, 200));
}

}  // namespace

util::Status CheckPFXOpens(const std::string& pfxFile) {
  // The empty password is no secret: it may stand in the argument list.
  const std::vector<std::string> args = {"pkcs12", "-in", pfxFile, "-noout", "-passin", "pass:"};
  auto run = console::Execute(Program(), args);
  if (run.status) return {};
  // Bundles exported with RC2 or 3DES (Windows' own export, older tools) need openssl's legacy ciphers.
  auto legacy = args;
  legacy.push_back("-legacy");
  if (console::Execute(Program(), legacy).status) return {};
  std::string said = firstLine(run.output);
  if (said.empty()) said = run.status.error().message();
  return util::Fail(util::Error(pfxFile + ": the PFX does not open without a password: " + said, run.status.error()));
}

}  // namespace openssl
