#include "app/pfx/pfx.hpp"

#include "app/openssl/openssl.hpp"
#include "app/utils/console/console.hpp"
#include "util/fs.hpp"

namespace pfx {

std::vector<std::string> Arguments(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& pfxFile) {
  std::vector<std::string> args{"pkcs12", "-export", "-out", pfxFile, "-inkey", keyFile, "-in", certFile, "-passout",
                                "pass:",
                                // OpenSSL 3 defaults to AES-256 with PBKDF2 and a SHA-256 MAC, which Windows
                                // Server 2016 cannot import ("The password you entered is incorrect"). The
                                // password is empty, so the cipher protects nothing: take what every Windows reads.
                                "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"};
  if (!chainFile.empty() && fs::Exists(chainFile)) {
    args.push_back("-certfile");
    args.push_back(chainFile);
  }
  return args;
}

util::Status Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile) {
  auto outcome = console::Execute(openssl::Program(), Arguments(certFile, keyFile, chainFile, pfxFile));
  if (outcome.status) return {};
  const util::Error& cause = outcome.status.error();
  return util::Fail(util::Error("failed to generate PFX: " + cause.message() + "\n" + outcome.output, cause));
}

util::Result<std::string> Validate(const std::string& path) {
  if (path.empty()) return util::Fail("invalid internal state: PFX file path is empty");
  auto found = fs::Stat(path);
  if (!found) return util::Fail(util::Error("cannot access PFX file: " + found.error().message(), found.error()));
  if (!*found) return util::Fail("PFX file not found: " + path);
  return path;
}

}  // namespace pfx
