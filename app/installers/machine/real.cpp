// The machine this process runs on, through the util/ modules.
#include "app/installers/machine/machine.hpp"
#include "app/settings/settings.hpp"
#include "util/ldapclient.hpp"
#include "util/services.hpp"

namespace machine {
namespace {

// How long the directory may take to answer the request.
constexpr std::chrono::seconds kDirectoryBound{30};

// Every override forwards to the util/ module with the matching role and keeps no state, so each
// call reaches the live registry, certificate stores, services or directory.
class RealMachine final : public Machine {
 public:
  // Run uses this thumbprint as the key container's name and for every store lookup, so it must
  // match what certstore computes elsewhere.
  util::Result<std::string> Thumbprint(std::string_view certPem) override { return certstore::Thumbprint(certPem); }
  util::Result<registry::Value> ReadValue(const std::string& key, const std::string& name) override {
    return registry::Read(key, name);
  }
  util::Status WriteValue(const std::string& key, const std::string& name, const registry::Value& v) override {
    return registry::Write(key, name, v);
  }
  util::Result<bool> KeyExists(const std::string& key) override { return registry::KeyExists(key); }
  util::Result<std::vector<std::string>> SubKeys(const std::string& key) override { return registry::SubKeys(key); }
  util::Result<std::vector<std::string>> ValueNames(const std::string& key) override {
    return registry::ValueNames(key);
  }
  util::Status ImportKey(std::string_view certPem, std::string_view keyPem, const std::string& thumbprint) override {
    return certstore::ImportKey(certPem, keyPem, thumbprint);
  }
  // This maps to certstore::KeyExists, which checks the key container named by the thumbprint, not
  // a registry key.
  util::Result<bool> ContainerExists(const std::string& thumbprint) override {
    return certstore::KeyExists(thumbprint);
  }
  util::Status RemoveKey(const std::string& thumbprint) override { return certstore::RemoveKey(thumbprint); }
  util::Status GrantKeyRead(const std::string& thumbprint, const std::string& account) override {
    return certstore::GrantKeyRead(thumbprint, account);
  }
  util::Result<std::string> Add(certstore::Store s, std::string_view certPem) override {
    return certstore::Add(s, certPem);
  }
  util::Result<std::vector<certstore::Entry>> List(certstore::Store s) override { return certstore::List(s); }
  util::Result<bool> Contains(certstore::Store s, const std::string& thumbprint) override {
    return certstore::Contains(s, thumbprint);
  }
  util::Status Remove(certstore::Store s, const std::string& thumbprint) override {
    return certstore::Remove(s, thumbprint);
  }
  util::Result<bool> ServiceExists(const std::string& name) override { return services::Exists(name); }
  util::Result<std::string> ServiceAccount(const std::string& name) override { return services::Account(name); }
  util::Status RestartService(const std::string& name, std::chrono::milliseconds bound) override {
    return services::Restart(name, bound);
  }
  util::Status RenewDirectoryCertificate() override {
    // The LDAP port comes from settings and falls back to 389 when none is set; the root DSE's
    // renewServerCertificate attribute is set to "1", and the request may take up to
    // kDirectoryBound.
    const int port = static_cast<int>(settings::LdapPort().value_or(389));
    return ldapclient::ModifyRootDse(port, "renewServerCertificate", "1", kDirectoryBound);
  }
};

}  // namespace

// A function-local static: one RealMachine is built on the first call and the same reference is
// returned after that, and C++11 makes that first construction thread-safe.
Machine& Real() {
  static RealMachine m;
  return m;
}

}  // namespace machine
