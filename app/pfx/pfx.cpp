#include "app/pfx/pfx.hpp"

#include "app/openssl/openssl.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace pfx {

std::vector<std::string> Arguments(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& pfxFile) {
  std::vector<std::string> args{"pkcs12", "-export", "-out", pfxFile, "-inkey", keyFile, "-in", certFile,
                                "-passout", "pass:"};
  if (!chainFile.empty() && fs::Exists(chainFile)) {
    args.push_back("-certfile");
    args.push_back(chainFile);
  }
  return args;
}

util::Status Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile) {
  auto outcome = process::Run(openssl::Program(), Arguments(certFile, keyFile, chainFile, pfxFile), process::Output::collect);
  if (outcome.status) return {};
  const util::Error& cause = outcome.status.error();
  return util::Fail(util::Error("failed to generate PFX: " + cause.message() + "\n" + outcome.output, cause));
}

}  // namespace pfx
