#include "app/api/certificates/certificates_api.hpp"
#include "app/certificates/certificates.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/stopping/stopping.hpp"
#include "app/store/store.hpp"
#include "util/headtail.hpp"
#include "util/out.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace manager {
namespace {

std::int64_t msSince(timer::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timer::Clock::now() - start).count();
}

// The report's error repeats a failure that an installation's result already carries whole.
// A long one quotes a program's output; the report's error keeps only its first and last
// kReportErrorHalf bytes, so that the output is not sent twice.
constexpr std::size_t kReportErrorHalf = 2 * 1024;

}  // namespace

task::Report installAll(const config::CertificateConfig& entry, const store::StoreLocation& location, util::Status held,
                        const std::vector<types::Type>& table, timer::Clock::time_point start) {
  task::Report report;
  task::Summary summary;
  summary.Total = static_cast<std::int64_t>(entry.Installations.size());
  // The text of the most recent failed installation: a later success must not make a task
  // with failed installations read as "completed".
  std::string lastFailure;
  std::string notRun;  // the installations a stop left out
  for (const auto& inst : entry.Installations) {
    const auto instStart = timer::Clock::now();
    task::InstallationResult result{inst.ID, inst.Type, 0, ""};
    if (stopping::Requested()) {
      ++summary.Failed;
      result.Message = "not run: the agent was stopped";
      notRun += (notRun.empty() ? "\"" : ", \"") + inst.ID + "\"";
      report.InstallationsResults.push_back(std::move(result));
      continue;
    }
    const types::Type* row = nullptr;
    for (const auto& r : table) {
      if (r.keys.type == inst.Type) {
        row = &r;
        break;
      }
    }
    if (row) {
      held = row->install(inst, location);
      if (held) {
        ++summary.Success;
        // Unattended, the report goes to the server; the host's own log says what was put where.
        out::Line("Installed certificate " + std::to_string(entry.ID) + " for installation \"" +
                  text::Visible(inst.ID) + "\" (" + text::Visible(inst.Type) + ")");
      } else {
        ++summary.Failed;
        result.Message = row->failurePrefix + held.error().message();
        // An installer whose error has no text still failed: its message says which one.
        lastFailure = held.error().message().empty() ? result.Message : held.error().message();
      }
    } else {
      ++summary.Failed;
      result.Message = "Unknown installer type: " + inst.Type;
      lastFailure = result.Message;
    }
    result.DurationMs = msSince(instStart);
    report.InstallationsResults.push_back(std::move(result));
  }
  summary.DurationMs = msSince(start);
  report.Summary = summary;
  report.Error = held ? std::string() : held.error().message();
  if (report.Error.empty() && summary.Failed > 0) report.Error = lastFailure;
  if (!notRun.empty()) {
    report.Error += (report.Error.empty() ? "" : "; ") + std::string("the agent was stopped before installation") +
                    (notRun.find(',') == std::string::npos ? " " : "s ") + notRun + " ran";
  }
  report.Error = headtail::Shorten(report.Error, kReportErrorHalf, kReportErrorHalf);
  return report;
}

task::Report RunInstalls(std::int64_t certificateId) {
  const auto start = timer::Clock::now();
  task::Report report;
  auto cert = certificates_api::Download(certificateId);
  if (!cert) {
    report.Error = cert.error().message();
    return report;
  }
  certificates::Print(*cert);
  util::Status held = certificates::ValidateFiles(cert->Files);
  store::StorePrivateKey(*cert);
  store::StoreCertificate(*cert);
  store::StoreLocation location = store::GetLocation(*cert);
  const config::CertificateConfig* entry = config::GetCertificateConfig(certificateId);
  if (!entry) {
    report.Error = "certificate configuration not found (cert ID = " + std::to_string(certificateId) + ")";
    return report;
  }
  return installAll(*entry, location, std::move(held), types::Table(), start);
}

}  // namespace manager
