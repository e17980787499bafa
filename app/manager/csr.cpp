#include "app/csr/csr.hpp"
#include "app/api/certificates/certificates_api.hpp"
#include "app/config/config.hpp"
#include "app/manager/manager.hpp"
#include "util/out.hpp"
#include "util/timer.hpp"

namespace manager {
namespace {

// Return the key that certificate `id`'s entry in certificates.yaml asks its CSRs to be made with.
util::Result<csr::KeyPolicy> keyPolicy(std::int64_t id) {
  csr::KeyPolicy policy;
  const config::CertificateConfig* entry = config::GetCertificateConfig(id);
  if (!entry) return policy;
  const std::string where = "certificate " + std::to_string(id) + " in certificates.yaml";
  auto type = config::KeyTypeOf(*entry);
  if (!type) return util::Fail(util::Wrap(where, type.error()));
  auto reuse = config::ReuseKeyOf(*entry);
  if (!reuse) return util::Fail(util::Wrap(where, reuse.error()));
  policy.type = *type;
  policy.reuse = *reuse;
  return policy;
}

}  // namespace

task::Report RunCSR(std::int64_t certificateId, timer::Timer& clock) {
  out::Line("Checking certificate ID: " + std::to_string(certificateId));
  const auto start = clock.Now();
  task::Report report;

  auto cert = certificates_api::GetCertificate(certificateId);
  if (!cert) {
    report.Error = "error getting certificate: " + cert.error().message();
    return report;
  }
  // The record's own ID, which may differ from the task's: the key is made for it, in its
  // folder, by its entry in certificates.yaml (without one, the default key).
  auto policy = keyPolicy(cert->ID);
  if (!policy) {
    report.Error = "error generating CSR: " + policy.error().message();
    return report;
  }
  auto csrText = csr::Generate(cert->ID, cert->CommonName, *policy);
  if (!csrText) {
    report.Error = "error generating CSR: " + csrText.error().message();
    return report;
  }
  if (auto st = certificates_api::UpdateCSR(cert->ID, *csrText); !st) {
    report.Error = "error updating CSR: " + st.error().message();
    return report;
  }
  report.CSRResult =
      task::CSRResult{std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count()};
  return report;
}

}  // namespace manager
