/*
 * Runs an administrator's command for an installation, with an environment describing the stored
 * certificate. Environment first checks that the store kept the certificate. It then reads the DER
 * bytes of the first PEM certificate and derives upper-case SHA-1 and SHA-256 fingerprints and the
 * end of validity. When the backup holds a readable certificate, it also gives the previous
 * fingerprint. Install reads the command and the optional timeout, builds that environment, and
 * runs the line through the context's shell, adding the output's last lines to any failure.
 */
#include "app/installers/command/command_internal.hpp"

#include "app/installers/files/files.hpp"
#include "app/paths/paths.hpp"
#include "util/fs.hpp"
#include "util/pem.hpp"
#include "util/sha1.hpp"
#include "util/sha256.hpp"

namespace command {
namespace {

// Return the DER bytes of the first certificate in the PEM file `path`.
util::Result<std::string> firstCertificate(const std::string& path) {
  std::string text;
  // A read error is returned as is; only a file without a CERTIFICATE block gets its own message.
  TRY_ASSIGN(text, fs::ReadFile(path));
  auto der = pem::Block(text, "CERTIFICATE");
  if (!der) return util::Fail(path + " holds no certificate");
  return *der;
}

// Return a fingerprint as administrators write it: upper-case hexadecimal without colons.
std::string fingerprint(std::string hex) {
  for (char& c : hex) {
    // Only a to f change and digits stay, so "ab12" becomes "AB12".
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

}  // namespace

util::Result<process::Environment> Environment(const journal::Task& task, const config::Installation& inst,
                                               const store::StoreLocation& location) {
  TRY(store::Stored(location, location.CertFile));
  auto der = firstCertificate(location.CertFile);
  if (!der) return util::Fail(util::Wrap("read the stored certificate", der.error()));
  // The certificate this one replaces is the one the store keeps as its backup, when it holds one.
  std::string previous;
  // A missing or unreadable backup is not an error: the previous fingerprint then stays empty.
  if (auto before = firstCertificate(fs::Join(location.BackupDir, paths::kCertFile))) {
    previous = fingerprint(sha1::Hex(*before));
  }
  return process::Environment{
      {"VASTREL_TASK_ID", std::to_string(task.id)},
      {"VASTREL_CERTIFICATE_ID", std::to_string(task.certificateId)},
      {"VASTREL_INSTALLATION_ID", inst.ID},
      {"VASTREL_COMMON_NAME", task.commonName},
      {"VASTREL_CERT_FILE", location.CertFile},
      {"VASTREL_CHAIN_FILE", location.ChainFile},
      {"VASTREL_FULLCHAIN_FILE", location.FullChainFile},
      {"VASTREL_KEY_FILE", location.PrivateKeyFile},
      {"VASTREL_PFX_FILE", location.PFXFile},
      {"VASTREL_SHA1", fingerprint(sha1::Hex(*der))},
      {"VASTREL_SHA256", fingerprint(sha256::Hex(*der))},
      {"VASTREL_NOT_AFTER", pem::NotAfter(*der)},
      {"VASTREL_PREVIOUS_SHA1", previous},
  };
}

util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location) {
  const std::string line = inst.Get("command");
  if (line.empty()) return util::Fail("missing command in installation config");
  std::chrono::milliseconds timeout = runner::DefaultCommandTimeout;
  // An empty timeout keeps the default; a value the runner cannot parse fails before anything
  // runs.
  if (const std::string given = inst.Get("timeout"); !given.empty()) {
    auto parsed = runner::ParseTimeout(given);
    if (!parsed) return util::Fail(util::Wrap("timeout", parsed.error()));
    timeout = *parsed;
  }
  process::Environment environment;
  TRY_ASSIGN(environment, Environment(ctx.task, inst, location));
  auto ran = ctx.shell(timeout, line, environment);
  if (ran.status) return {};
  // The new error keeps the runner's error as its cause, while its text gains the last lines of
  // the output.
  return util::Fail(util::Error(ran.status.error().message() + files::LastLines(ran.output), ran.status.error()));
}

}  // namespace command
