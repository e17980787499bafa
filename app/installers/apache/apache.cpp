#include "app/installers/apache/apache.hpp"

#include <vector>

#include "app/openssl/openssl.hpp"
#include "app/utils/console/console.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"

namespace apache {
namespace {

// Return `cause` carried inside a new error whose text is `prefix`, ": " and the cause's text.
util::Error wrap(const std::string& prefix, util::Error cause) {
  std::string text = prefix + ": " + cause.message();
  return util::Error(std::move(text), std::move(cause));
}

// One destination as it was before this installation touched it.
struct Saved {
  std::string path;
  bool existed = false;
  std::string bytes;
  unsigned mode = 0;
};

// Return every path of `destinations` as it is now (bytes and permission bits, or absent).
util::Result<std::vector<Saved>> saveDestinations(const std::vector<std::string>& destinations) {
  std::vector<Saved> saved;
  for (const auto& path : destinations) {
    bool seen = false;
    for (const auto& s : saved) seen = seen || s.path == path;
    if (seen) continue;
    Saved s{path, fs::Exists(path), "", 0};
    if (s.existed) {
      auto bytes = fs::ReadFile(path);
      if (!bytes) return util::Fail(bytes.error());
      auto mode = fs::Mode(path);
      if (!mode) return util::Fail(mode.error());
      s.bytes = std::move(*bytes);
      s.mode = *mode;
    }
    saved.push_back(std::move(s));
  }
  return saved;
}

// Put every destination of `saved` back as it was; return the failures, if any, in one error.
util::Status restoreDestinations(const std::vector<Saved>& saved) {
  std::string failures;
  auto note = [&](const util::Status& s) {
    if (!s) failures += (failures.empty() ? "" : "; ") + s.error().message();
  };
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (!it->existed) {
      note(fs::RemoveFile(it->path));
      continue;
    }
    auto file = fs::OpenTruncate(it->path, it->mode);
    if (!file) {
      note(util::Status(std::unexpected(file.error())));
      continue;
    }
    note(file->Write(it->bytes));
    file->Close();
    note(fs::SetMode(it->path, it->mode));
  }
  if (failures.empty()) return {};
  return util::Fail(failures);
}

// One copy of the installation: its source, destination and the prefix of its failure.
struct Copy {
  std::string source;
  std::string destination;
  std::string step;
};

}  // namespace

util::Status copyFile(const std::string& source, const std::string& destination, KeyFile key) {
  // Declared in this order so that the destination is closed before the source on every way out.
  auto in = fs::OpenRead(source);
  if (!in) return util::Fail(wrap("open source", in.error()));
  auto out = fs::OpenTruncate(destination, key == KeyFile::yes ? 0600 : 0666);
  if (!out) return util::Fail(wrap("create destination", out.error()));
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return util::Fail(wrap("copy file", n.error()));
    if (*n == 0) break;
    auto written = out->Write(std::string_view(buf, *n));
    if (!written) return util::Fail(wrap("copy file", written.error()));
  }
  return {};
}

util::Status Install(config::Installation inst, store::StoreLocation location) {
  const std::string fullchainPath = inst.Get("fullchain_path");
  const std::string certPath = inst.Get("cert_path");
  const std::string chainPath = inst.Get("chain_path");
  const std::string keyPath = inst.Get("key_path");
  if (keyPath.empty()) return util::Fail("missing key_path in installation config");

  std::vector<Copy> copies;
  std::string certSource;     // the file whose first certificate the key must match
  std::string installedCert;  // the destination that holds the certificate afterwards
  if (!fullchainPath.empty()) {
    if (location.FullChainFile.empty()) return util::Fail("fullchain is configured but not available");
    copies.push_back({location.FullChainFile, fullchainPath, "install fullchain"});
    certSource = location.FullChainFile;
    installedCert = fullchainPath;
  } else {
    if (certPath.empty()) return util::Fail("missing cert_path in installation config");
    if (chainPath.empty()) return util::Fail("missing chain_path in installation config");
    if (location.CertFile.empty()) return util::Fail("certificate is not available");
    if (location.ChainFile.empty()) return util::Fail("chain is not available");
    copies.push_back({location.CertFile, certPath, "install certificate"});
    copies.push_back({location.ChainFile, chainPath, "install chain"});
    certSource = location.CertFile;
    installedCert = certPath;
  }

  // Apache accepts a key that does not belong to the certificate in its syntax check and in a
  // graceful restart, then stops serving altogether: such a pair is never copied. When a source
  // file is missing, the copy below says so.
  if (!location.PrivateKeyFile.empty() && fs::Exists(location.PrivateKeyFile) && fs::Exists(certSource)) {
    TRY(openssl::CheckKeyMatch(location.PrivateKeyFile, certSource));
  }

  const std::string configTest = inst.Get("config_test");
  std::vector<Saved> saved;
  if (!configTest.empty()) {
    std::vector<std::string> destinations;
    for (const auto& c : copies) destinations.push_back(c.destination);
    destinations.push_back(keyPath);
    auto s = saveDestinations(destinations);
    if (!s) return util::Fail(wrap("cannot keep the previous files for config_test", s.error()));
    saved = std::move(*s);
  }

  for (const auto& c : copies) {
    auto copied = copyFile(c.source, c.destination);
    if (!copied) return util::Fail(wrap(c.step, copied.error()));
  }
  if (location.PrivateKeyFile.empty()) return util::Fail("private key is not available");
  auto keyCopied = copyFile(location.PrivateKeyFile, keyPath, KeyFile::yes);
  if (!keyCopied) return util::Fail(wrap("install private key", keyCopied.error()));

  const std::string reload = inst.Get("reload");
  if (reload.empty()) return util::Fail("missing reload command in installation config");

  if (!configTest.empty()) {
    auto tested = console::Execute("sh", {"-c", configTest});
    if (!tested.status) {
      util::Error failure = wrap("apache config test failed", tested.status.error());
      auto restored = restoreDestinations(saved);
      if (!restored) {
        failure = util::Error(
            failure.message() + " (restoring the previous files failed: " + restored.error().message() + ")",
            tested.status.error());
      }
      return util::Fail(std::move(failure));
    }
  }

  auto reloaded = console::Execute("sh", {"-c", reload});
  if (!reloaded.status) return util::Fail(wrap("apache reload failed", reloaded.status.error()));

  const std::string verifyAddress = inst.Get("verify_tls");
  if (!verifyAddress.empty()) TRY(verifyServed(verifyAddress, installedCert, kVerifyWindow));
  return {};
}

}  // namespace apache
