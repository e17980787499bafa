/*
 * Builds the plan that the shared machine installer carries out for one SQL Server instance, after
 * reading the instance's id and its service account from the machine. The plan records the
 * thumbprint the instance named before, then either restarts the service or carries a note that it
 * was not restarted.
 */
#include "app/installers/sqlserver/sqlserver.hpp"

#include "util/text.hpp"

namespace sqlserver {

std::string ServiceOf(const std::string& instance) {
  // The default instance matches in any letter case, so "mssqlserver" gives "MSSQLSERVER"; any
  // other name, such as "SALES", gives "MSSQL$SALES".
  return text::EqualAsciiFold(instance, "MSSQLSERVER") ? std::string("MSSQLSERVER") : "MSSQL$" + instance;
}

util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation& inst,
                                     const machine::Certificate& cert) {
  const std::string instance = inst.Get("instance");
  // The instance key is required; empty text fails before anything is read from the machine.
  if (instance.empty()) return util::Fail("the \"instance\" key is not set");
  bool restart = true;
  // Restart defaults to true when the key is absent; a value that Flag rejects fails the whole
  // plan.
  TRY_ASSIGN(restart, machine::Flag(inst, "restart", true));
  registry::Value idValue;
  TRY_ASSIGN(idValue, m.ReadValue(machine::kSqlInstancesKey, instance));
  // The instances key maps an instance name to its id, and the id names the instance's network
  // settings key; empty text means the name is unknown.
  const std::string id = registry::Text(idValue);
  if (id.empty()) {
    return util::Fail("SQL Server instance \"" + text::Visible(instance) + "\" is not installed (HKLM\\" +
                      machine::kSqlInstancesKey + " has no value \"" + text::Visible(instance) + "\")");
  }
  const std::string service = ServiceOf(instance);
  // The service account is read before the plan is built, because it becomes the key's reader.
  auto account = m.ServiceAccount(service);
  if (!account) return util::Fail(util::Wrap("read the account of service " + service, account.error()));

  machine::Plan plan;
  const std::string key = machine::SqlNetLibKey(id);
  registry::Value before;
  TRY_ASSIGN(before, m.ReadValue(key, machine::kSqlCertificateValue));
  plan.previous.push_back(machine::ThumbprintIn(before));
  plan.stores = {certstore::Store::machineMy};
  plan.readers = {*account};
  // SQL Server Configuration Manager writes the thumbprint in lower case.
  plan.values = {{key, machine::kSqlCertificateValue, registry::String(text::LowerAscii(cert.thumbprint))}};
  if (restart) {
    // The service name is captured by value, so the restart stays valid after MakePlan returns;
    // its failure message says the certificate remains configured.
    plan.last = [service](machine::Machine& on) -> util::Status {
      auto restarted = on.RestartService(service, kRestartBound);
      if (!restarted) {
        return util::Fail(util::Error("restart service " + service + ": " + restarted.error().message() +
                                          "; the new certificate stays configured and is used from the next start",
                                      restarted.error()));
      }
      return {};
    };
  } else {
    plan.note =
        "service " + service + " was not restarted (restart: \"no\"): it uses the new certificate from its next start";
  }
  return plan;
}

util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location) {
  return machine::InstallHere(ctx, installation, location, MakePlan);
}

}  // namespace sqlserver
