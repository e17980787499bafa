/*
 * Plans an "ldaps" installation for the shared machine core. MakePlan refuses a machine without
 * the directory's registry key. It marks as previous each certificate in the directory service's
 * store that has the same common name but another thumbprint. It sends the new certificate to the
 * machine's "My" store and then to the directory's store, and ends with a request that the
 * directory take it. Install hands this planner to machine::InstallHere, which does the
 * journaling, importing and putting back.
 */
#include "app/installers/ldaps/ldaps.hpp"

#include "util/pem.hpp"

namespace ldaps {

util::Result<machine::Plan> MakePlan(machine::Machine& m, const config::Installation&,
                                     const machine::Certificate& cert) {
  bool directory = false;
  TRY_ASSIGN(directory, m.KeyExists(kDirectoryKey));
  if (!directory) {
    return util::Fail(std::string("find the directory service: HKLM\\") + kDirectoryKey +
                      " does not exist (this machine is not a domain controller)");
  }
  machine::Plan plan;
  // The directory's store holds its own certificate: what it held for this name before is
  // what this certificate replaces.
  const auto der = pem::Block(cert.pem, "CERTIFICATE");
  // Without a readable CERTIFICATE block or common name the subject stays empty, so no held
  // certificate counts as previous and remove_previous has nothing to remove.
  const std::string subject = der ? pem::CommonName(*der) : std::string();
  std::vector<certstore::Entry> held;
  TRY_ASSIGN(held, m.List(certstore::Store::directoryService));
  for (const auto& e : held) {
    if (e.thumbprint != cert.thumbprint && !subject.empty() && e.subject == subject)
      plan.previous.push_back(e.thumbprint);
  }
  plan.stores = {certstore::Store::machineMy, certstore::Store::directoryService};
  // The last step runs outside the core's put-back: its failure leaves everything installed, and
  // the message is rewrapped to say the certificate is used from the next restart.
  plan.last = [](machine::Machine& on) -> util::Status {
    auto asked = on.RenewDirectoryCertificate();
    if (!asked) {
      return util::Fail(
          util::Error("ask the directory service to take the new certificate: " + asked.error().message() +
                          "; the certificate stays in its store and is used from the next restart",
                      asked.error()));
    }
    return {};
  };
  return plan;
}

util::Result<std::string> Install(const context::Context& ctx, const config::Installation& installation,
                                  const store::StoreLocation& location) {
  return machine::InstallHere(ctx, installation, location, MakePlan);
}

}  // namespace ldaps
