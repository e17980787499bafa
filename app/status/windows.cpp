// The native Windows targets in `status`: the certificate each one uses now, read from the
// registry or the directory's store, against the stored certificate.
#include "app/installers/ldaps/ldaps.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/installers/sqlserver/sqlserver.hpp"
#include "app/status/status_internal.hpp"
#include "util/fs.hpp"
#include "util/pem.hpp"

namespace status {
namespace {

// Return the thumbprint target `inst` uses now on `m` (empty: none), or why it cannot be read.
util::Result<std::string> inUse(machine::Machine& m, const config::Installation& inst, const std::string& stored,
                                const std::string& storedName) {
  if (inst.Type == "rdp") {
    registry::Value v;
    TRY_ASSIGN(v, m.ReadValue(machine::kRdpKey, machine::kRdpValue));
    return machine::ThumbprintIn(v);
  }
  if (inst.Type == "sqlserver") {
    registry::Value id;
    TRY_ASSIGN(id, m.ReadValue(machine::kSqlInstancesKey, inst.Get("instance")));
    if (registry::Text(id).empty())
      return util::Fail("SQL Server instance \"" + inst.Get("instance") + "\" is not installed");
    registry::Value v;
    TRY_ASSIGN(v, m.ReadValue(machine::SqlNetLibKey(registry::Text(id)), machine::kSqlCertificateValue));
    return machine::ThumbprintIn(v);
  }
  // The directory takes a certificate of its name from its own store.
  std::vector<certstore::Entry> held;
  TRY_ASSIGN(held, m.List(certstore::Store::directoryService));
  std::string found;
  for (const auto& e : held) {
    if (e.thumbprint == stored) return stored;
    if (found.empty() && e.subject == storedName) found = e.thumbprint;
  }
  return found;
}

}  // namespace

std::vector<Binding> WindowsBindings(machine::Machine& m, const config::CertificateConfig& entry,
                                     const std::string& certFile) {
  std::vector<Binding> out;
  std::string stored, storedName, storedError;
  bool read = false;
  for (const auto& inst : entry.Installations) {
    if (inst.Type != "rdp" && inst.Type != "sqlserver" && inst.Type != "ldaps") continue;
    if (!read) {
      read = true;
      auto pem =
          certFile.empty() ? util::Result<std::string>(util::Fail("no stored certificate")) : fs::ReadFile(certFile);
      if (pem) {
        auto t = m.Thumbprint(*pem);
        if (t) stored = *t;
        if (!t) storedError = t.error().message();
        if (auto der = pem::Block(*pem, "CERTIFICATE")) storedName = pem::CommonName(*der);
      } else {
        storedError = pem.error().message();
      }
    }
    Binding b{inst.ID, inst.Type, "", stored, storedError};
    if (b.error.empty()) {
      auto now = inUse(m, inst, stored, storedName);
      if (now) b.inUse = *now;
      if (!now) b.error = now.error().message();
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace status
