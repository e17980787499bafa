#include "app/csr/csr.hpp"
#include "app/api/certificates/certificates_api.hpp"
#include "app/manager/manager.hpp"
#include "util/out.hpp"
#include "util/timer.hpp"

namespace manager {

task::Report RunCSR(std::int64_t certificateId) {
  out::Line("Checking certificate ID: " + std::to_string(certificateId));
  const auto start = timer::Clock::now();
  task::Report report;

  auto cert = certificates_api::GetCertificate(certificateId);
  if (!cert) {
    report.Error = "error getting certificate: " + cert.error().message();
    return report;
  }
  // The record's own ID, which may differ from the task's.
  auto csrText = csr::Generate(cert->ID, cert->CommonName);
  if (!csrText) {
    report.Error = "error generating CSR: " + csrText.error().message();
    return report;
  }
  if (auto st = certificates_api::UpdateCSR(cert->ID, *csrText); !st) {
    report.Error = "error updating CSR: " + st.error().message();
    return report;
  }
  report.CSRResult =
      task::CSRResult{std::chrono::duration_cast<std::chrono::milliseconds>(timer::Clock::now() - start).count()};
  return report;
}

}  // namespace manager
