// The core of the Windows installers that work natively (rdp, sqlserver, ldaps): the certificate
// with its key into the machine's stores, read access to the key for a service's account,
// registry values that name it, then one last step (a restart, a request to the directory).
// Every value and certificate it changes is named in the installation's journal first and put
// back when a step fails, a stop gives up, or at the next start after a kill.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/store/store.hpp"
#include "util/certstore.hpp"
#include "util/error.hpp"
#include "util/registry.hpp"

namespace machine {

// The Windows machine as these installers see it. Real() reaches the system (util/registry,
// util/certstore, util/services, util/ldapclient); unit tests pass one of their own.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual util::Result<std::string> Thumbprint(std::string_view certPem) = 0;
  virtual util::Result<registry::Value> ReadValue(const std::string& key, const std::string& name) = 0;
  virtual util::Status WriteValue(const std::string& key, const std::string& name, const registry::Value& v) = 0;
  virtual util::Result<bool> KeyExists(const std::string& key) = 0;
  virtual util::Result<std::vector<std::string>> SubKeys(const std::string& key) = 0;
  virtual util::Result<std::vector<std::string>> ValueNames(const std::string& key) = 0;
  virtual util::Status ImportKey(std::string_view certPem, std::string_view keyPem, const std::string& thumbprint) = 0;
  virtual util::Result<bool> ContainerExists(const std::string& thumbprint) = 0;
  virtual util::Status RemoveKey(const std::string& thumbprint) = 0;
  virtual util::Status GrantKeyRead(const std::string& thumbprint, const std::string& account) = 0;
  virtual util::Result<std::string> Add(certstore::Store s, std::string_view certPem) = 0;
  virtual util::Result<std::vector<certstore::Entry>> List(certstore::Store s) = 0;
  virtual util::Result<bool> Contains(certstore::Store s, const std::string& thumbprint) = 0;
  virtual util::Status Remove(certstore::Store s, const std::string& thumbprint) = 0;
  virtual util::Result<bool> ServiceExists(const std::string& name) = 0;
  virtual util::Result<std::string> ServiceAccount(const std::string& name) = 0;
  virtual util::Status RestartService(const std::string& name, std::chrono::milliseconds bound) = 0;
  virtual util::Status RenewDirectoryCertificate() = 0;
};

// Return the machine this process runs on.
Machine& Real();

// A registry value an installation sets.
struct ValueChange {
  std::string key;
  std::string name;
  registry::Value value;
};

// What one installation does, worked out by its type before anything changes.
struct Plan {
  std::vector<certstore::Store> stores;  // where the certificate goes, in order
  std::vector<std::string> readers;      // accounts given read access to its key
  std::vector<ValueChange> values;       // set after the certificate is in place
  // The certificates the target used before (thumbprints); `remove_previous` removes them.
  std::vector<std::string> previous;
  // Run once everything is in place; its failure leaves the new certificate and values there,
  // as a failed reload leaves new files.
  std::function<util::Status(Machine&)> last;
  // Said in the installation's result when it succeeds ("... was not restarted").
  std::string note;
};

// The certificate an installation puts in place.
struct Certificate {
  std::string pem;         // the stored certificate file
  std::string thumbprint;  // upper-case hexadecimal SHA-1
};

// Works out the plan of `inst` for certificate `cert`, or why it cannot run (nothing has changed
// yet).
using Planner = std::function<util::Result<Plan>(Machine&, const config::Installation& inst, const Certificate& cert)>;

// The registry values that name a certificate in use on this machine.
inline constexpr const char* kRdpKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
inline constexpr const char* kRdpValue = "SSLCertificateSHA1Hash";
inline constexpr const char* kSqlInstancesKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
inline constexpr const char* kSqlCertificateValue = "Certificate";
// Return the key of SQL Server instance id `id` ("MSSQL16.MSSQLSERVER") that holds its certificate.
std::string SqlNetLibKey(const std::string& id);
// The keys of http.sys's TLS bindings (IIS among their users), one subkey per binding.
inline constexpr const char* kHttpBindingKeys[] = {
    "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslBindingInfo",
    "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslSniBindingInfo",
};

// Return the thumbprint in registry value `v`: 20 bytes (REG_BINARY) or hexadecimal text
// (REG_SZ), upper-case; empty when it holds neither.
std::string ThumbprintIn(const registry::Value& v);

// Return where on machine `m` the certificate `thumbprint` is still named: the Remote Desktop
// value, a SQL Server instance's value, an http.sys binding, or (unless `ignoreDirectory`) the
// directory service's store; empty when nowhere.
util::Result<std::string> UsedBy(Machine& m, const std::string& thumbprint, bool ignoreDirectory);

// Install the stored certificate at `location` for `inst` on machine `m` by the plan `planner`
// makes: check, journal (for `ctx`.task), import, grant, set values, the last step, all guarded
// against `ctx`.stop; then, when `inst` sets remove_previous to "true", the certificates the
// target used before unless still in use. Return what the installation's result says beside its
// success (the plan's note, what became of the previous certificates), empty for nothing.
util::Result<std::string> Run(const context::Context& ctx, Machine& m, const config::Installation& inst,
                              const store::StoreLocation& location, const Planner& planner);

// Run(ctx, Real(), ...) where the machine has certificate stores; elsewhere "installer type ...
// works on Windows only".
util::Result<std::string> InstallHere(const context::Context& ctx, const config::Installation& inst,
                                      const store::StoreLocation& location, const Planner& planner);

// Return the value of yes-or-no key `key` of `inst` (`fallback` when it is not set), or an error
// naming the key when it is neither "true"/"yes" nor "false"/"no".
util::Result<bool> Flag(const config::Installation& inst, const std::string& key, bool fallback);

// The config key every native Windows type reads, with what it means.
inline constexpr config::Key kRemovePrevious{
    .name = "remove_previous", .kind = config::KeyKind::other, .need = config::Need::optional};

}  // namespace machine
