// Whether a private key belongs to a certificate, and what kind of key it is: openssl prints
// the public key of each, and the two are compared by their DER bytes.
#include <string_view>
#include <vector>

#include "app/openssl/openssl.hpp"
#include "app/runner/runner.hpp"
#include "util/pem.hpp"

namespace openssl {
namespace {

// Return the first non-empty line of `output`, at most 200 bytes of it.
std::string firstLine(std::string_view output) {
  while (!output.empty() && (output.front() == '\n' || output.front() == '\r')) output.remove_prefix(1);
  std::string_view line = output.substr(0, output.find_first_of("\r\n"));
  return std::string(line.substr(0, 200));
}

// Return the DER public key that openssl prints for `args`, or the reason it could not.
util::Result<std::string> publicKey(const std::vector<std::string>& args, const std::string& file) {
  auto run = runner::Execute(Program(), args);
  if (!run.status) {
    // openssl names the file and what it could not read on its first line.
    std::string said = firstLine(run.output);
    if (said.empty()) said = file + ": " + run.status.error().message();
    return util::Fail(util::Error(said, run.status.error()));
  }
  auto der = pem::Block(run.output, "PUBLIC KEY");
  if (!der) return util::Fail(file + ": openssl printed no public key");
  return *der;
}

// Return the DER public key of the private key in `keyFile`.
util::Result<std::string> publicKeyOf(const std::string& keyFile) {
  // An empty pass phrase, so that an encrypted key fails at once instead of waiting for one.
  return publicKey({"pkey", "-in", keyFile, "-pubout", "-passin", "pass:"}, keyFile);
}

}  // namespace

util::Status CheckKeyMatch(const std::string& keyFile, const std::string& certFile) {
  auto unreadable = [](util::Error cause) {
    return util::Fail(util::Wrap("cannot read certificate or private key", std::move(cause)));
  };
  auto keyPub = publicKeyOf(keyFile);
  if (!keyPub) return unreadable(keyPub.error());
  auto certPub = publicKey({"x509", "-in", certFile, "-noout", "-pubkey"}, certFile);
  if (!certPub) return unreadable(certPub.error());
  if (*keyPub != *certPub) return util::Fail("private key does not match certificate");
  return {};
}

util::Result<pem::PublicKey> KeyOf(const std::string& keyFile) {
  auto der = publicKeyOf(keyFile);
  if (!der) return util::Fail(util::Wrap("cannot read private key", der.error()));
  auto kind = pem::KeyOf(*der);
  if (!kind) return util::Fail("cannot read private key: " + keyFile + ": openssl printed no public key");
  return *kind;
}

}  // namespace openssl
