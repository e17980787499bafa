#include <algorithm>

#include "app/api/certificates/certificates_api.hpp"
#include "app/certificates/certificates.hpp"
#include "app/events/events.hpp"
#include "app/httpclient/json.hpp"
#include "app/installers/files/files.hpp"
#include "app/journal/journal.hpp"
#include "app/manager/manager_internal.hpp"
#include "app/paths/paths.hpp"
#include "app/state/state.hpp"
#include "app/store/store.hpp"
#include "util/headtail.hpp"
#include "util/out.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"
#include "util/x509.hpp"

namespace manager {
namespace {

std::int64_t msSince(timer::Timer& clock, timer::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// The report's error repeats a failure that an installation's result already carries whole.
// A long one quotes a program's output; the report's error keeps only its first and last
// kReportErrorHalf bytes, so that the output is not sent twice (the last 4 KiB that a failed
// config test or reload quotes fit whole).
constexpr std::size_t kReportErrorHalf = 3 * 1024;

// Return the largest length `cap` for which the texts of `lengths`, each cut to `cap`, add up to
// at most `budget` bytes.
std::size_t evenCap(const std::vector<std::size_t>& lengths, std::size_t budget) {
  std::size_t lo = 0, hi = *std::max_element(lengths.begin(), lengths.end());
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2, sum = 0;
    for (auto l : lengths) sum += std::min(l, mid);
    if (sum <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

ContentProblems checkContent(const certificates::CertificateFiles& files, const store::StoreLocation& location) {
  const store::NotStored& notStored = location.Absent;
  ContentProblems problems;
  auto note = [&](const std::string& path, const std::optional<std::string>& problem) {
    if (problem && !notStored.contains(path)) problems[path] = path + ": " + *problem;
  };
  if (!files.Cert.empty()) note(location.CertFile, certificates::CertificatesProblem(files.Cert));
  if (!files.Chain.empty()) note(location.ChainFile, certificates::CertificatesProblem(files.Chain));
  if (!files.FullChain.empty()) {
    note(location.FullChainFile, certificates::FullChainProblem(files.FullChain, files.Cert));
  }
  if (!files.CertPFX.empty()) {
    note(location.PFXFile, x509::PFXProblem(files.CertPFX));
    return problems;
  }
  // The PFX the agent builds holds the certificate and the chain: what is wrong with them is
  // wrong with it.
  for (const std::string* part : {&location.CertFile, &location.ChainFile}) {
    if (auto it = problems.find(*part); it != problems.end()) {
      problems[location.PFXFile] = it->second;
      break;
    }
  }
  return problems;
}

std::optional<std::vector<std::string>> installedFiles(const config::TypeRule& rule, const config::Installation& inst,
                                                       const store::StoreLocation& location) {
  const auto written = config::Destinations(rule, inst);
  if (written.empty()) return std::vector<std::string>{location.PFXFile};
  std::vector<std::string> stored;
  for (const auto& named : written) {
    const files::Destination* d = files::DestinationOf(named.key);
    if (!d) return std::nullopt;
    switch (d->source) {
      case files::Source::cert:
      case files::Source::key:  // checked against the certificate
        stored.push_back(location.CertFile);
        break;
      case files::Source::chain:
        stored.push_back(location.ChainFile);
        break;
      case files::Source::fullchain:
      case files::Source::combined:
      case files::Source::pkcs12:  // the key and the full chain
        stored.push_back(location.FullChainFile);
        break;
      case files::Source::pfx:
        stored.push_back(location.PFXFile);
        break;
    }
  }
  return stored;
}

const std::string* contentProblem(const config::TypeRule& rule, const config::Installation& inst,
                                  const store::StoreLocation& location, const ContentProblems& problems) {
  if (problems.empty()) return nullptr;
  const auto stored = installedFiles(rule, inst, location);
  // A destination the file core does not know: any problem may concern it.
  if (!stored) return &problems.begin()->second;
  for (const auto& path : *stored) {
    if (auto it = problems.find(path); it != problems.end()) return &it->second;
  }
  return nullptr;
}

namespace {

// Shorten the messages of the first `count` results of `resp`, all to the same length at most,
// so that its JSON is shorter than `limit` bytes when it can be.
void shortenMessages(task::TaskResponse& resp, std::size_t count, std::size_t limit) {
  std::size_t size = task::ToJson(resp).size();
  auto& results = resp.Report.InstallationsResults;
  if (size < limit || count == 0) return;
  // The messages share what the rest of the report leaves, each cut to the same length in JSON
  // at most (its head and tail, with a line saying how much was left out). The markers and the
  // uneven escaping within a message are not known beforehand: the result is measured, and the
  // share cut by what it went over.
  std::vector<std::string> whole;
  std::vector<std::size_t> encoded;
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    whole.push_back(results[k].Message);
    encoded.push_back(json::Quote(results[k].Message).size() - 2);
    total += encoded.back();
  }
  const std::size_t rest = size - total;
  std::size_t budget = limit > rest + 1 ? limit - rest - 1 : 0;
  for (int round = 0;; ++round) {
    const std::size_t cap = round < 16 ? evenCap(encoded, budget) : 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (encoded[k] <= cap) {
        results[k].Message = whole[k];
        continue;
      }
      // Bytes of the message that take `cap` bytes in JSON, escaped as the message is on average.
      const auto raw = static_cast<std::size_t>(static_cast<double>(cap) * static_cast<double>(whole[k].size()) /
                                                static_cast<double>(encoded[k]));
      results[k].Message = headtail::Shorten(whole[k], raw / 2, raw - raw / 2);
    }
    size = task::ToJson(resp).size();
    if (size < limit || cap == 0) return;
    const std::size_t over = size - limit + 1;
    budget = budget > over ? budget - over : 0;
  }
}

// Return the bytes the result `r` takes in a report's JSON with an empty message, its comma
// included.
std::size_t frameOf(const task::InstallationResult& r) {
  static const std::size_t fixed = std::string(R"({"id":,"type":,"duration_ms":,"message":""},)").size();
  return fixed + json::Quote(r.ID).size() + json::Quote(r.Type).size() + std::to_string(r.DurationMs).size();
}

}  // namespace

task::InstallationResult leftOutResult(const std::vector<task::InstallationResult>& leftOut) {
  std::int64_t failed = 0, ms = 0;
  for (const auto& r : leftOut) {
    failed += r.Message.empty() ? 0 : 1;
    ms += r.DurationMs;
  }
  return {"", "", ms,
          std::to_string(leftOut.size()) + " more installation result" + (leftOut.size() == 1 ? "" : "s") +
              " left out of this report, " + std::to_string(failed) + " of them failed"};
}

void boundReport(task::TaskResponse& resp, std::size_t limit) {
  auto& results = resp.Report.InstallationsResults;
  if (results.empty() || task::ToJson(resp).size() < limit) return;
  // The results kept whole are the first ones whose frames (all but the messages) take at most
  // half the limit, and at most kMaxWholeResults: the other half is the messages' room. The rest
  // are summed up in one last result.
  std::vector<task::InstallationResult> all = std::move(results);
  results = {leftOutResult(all)};
  std::size_t used = task::ToJson(resp).size();
  std::size_t kept = 0;
  while (kept < all.size() && kept < kMaxWholeResults && used + frameOf(all[kept]) <= limit / 2) {
    used += frameOf(all[kept]);
    ++kept;
  }
  if (kept == all.size()) {
    results = std::move(all);
  } else {
    std::vector<task::InstallationResult> leftOut(
        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(kept)), std::make_move_iterator(all.end()));
    all.resize(kept);
    all.push_back(leftOutResult(leftOut));
    results = std::move(all);
  }
  shortenMessages(resp, kept, limit);
}

namespace {

// The outcome of one installation, as the report sums it up.
struct Outcome {
  task::InstallationResult result;
  bool stopped = false;  // not run: a stop came first
  bool failed = false;
  // What the installation's type ran (its installer, or the refusal before it); nothing for an
  // unknown type or one a stop left out.
  std::optional<util::Status> ran{};
  std::string failure{};  // the report's error when it is the last failure
};

// An installer table with its rules in its order, for config::RuleFor.
struct Installers {
  const std::vector<types::Type>& table;
  config::TypeRules rules;
};

// Return the outcome of installation `inst` of the certificate `downloaded` through `installers`,
// refused with `shared` when another installation writes one of its files. Its duration is read
// from `ctx`.timer.
Outcome installOne(const context::Context& ctx, std::int64_t certificateId, const config::Installation& inst,
                   const std::optional<files::Refusal>& shared, const Downloaded& downloaded,
                   const Installers& installers) {
  timer::Timer& clock = ctx.timer;
  const auto instStart = clock.Now();
  Outcome o{{inst.ID, inst.Type, 0, ""}};
  if (ctx.stop.Requested()) {
    o.stopped = true;
    o.result.Message = "not run: the agent was stopped";
    return o;
  }
  const config::TypeRule* rule = config::RuleFor(installers.rules, inst.Type);
  if (!rule) {
    o.result.Message = "Unknown installer type: " + inst.Type;
    o.failed = true;
    o.failure = o.result.Message;
    state::RecordInstallation(certificateId, inst, util::Fail(o.result.Message));
    LoopTracker().Installed(inst.ID, inst.Type, false);
    o.result.DurationMs = msSince(clock, instStart);
    return o;
  }
  const types::Type& row = installers.table[static_cast<std::size_t>(rule - installers.rules.data())];
  util::Status outcome;
  std::string said;
  if (shared) {
    outcome = util::Fail(files::Refused(*shared));
  } else if (const std::string* wrong = contentProblem(*rule, inst, downloaded.location, downloaded.content)) {
    outcome = util::Fail(*wrong);  // nothing is written
  } else if (auto installed = row.install(ctx, inst, downloaded.location); installed) {
    said = std::move(*installed);
  } else {
    outcome = util::Fail(std::move(installed).error());
  }
  state::RecordInstallation(certificateId, inst, outcome);
  LoopTracker().Installed(inst.ID, inst.Type, static_cast<bool>(outcome));
  if (outcome) {
    o.result.Message = said;
    // Unattended, the report goes to the server; the host's own log says what was put where.
    out::Line("Installed certificate " + std::to_string(certificateId) + " for installation \"" +
              text::Visible(inst.ID) + "\" (" + text::Visible(inst.Type) + ")");
  } else {
    o.result.Message = row.failurePrefix + outcome.error().message();
    o.failed = true;
    // An installer whose error has no text still failed: its message says which one.
    o.failure = outcome.error().message().empty() ? o.result.Message : outcome.error().message();
    eventlog::Write(events::kInstallationFailed, eventlog::Type::error,
                    "Installation of certificate " + std::to_string(certificateId) + " for \"" +
                        text::Visible(inst.ID) + "\" (" + text::Visible(inst.Type) + ") failed: " + o.result.Message);
  }
  o.ran = std::move(outcome);
  o.result.DurationMs = msSince(clock, instStart);
  return o;
}

// Return the report of the outcomes `outcomes` of a task that began at `start` (read from
// `clock`), with `validated` as the validation of its files: the report's error is that of the
// last installation that ran when it failed, else the last failure, else the validation's; a
// stop names the installations it left out.
task::Report summarize(std::vector<Outcome> outcomes, util::Status validated, timer::Timer& clock,
                       timer::Clock::time_point start) {
  task::Report report;
  task::Summary summary;
  summary.Total = static_cast<std::int64_t>(outcomes.size());
  // The validation until the first installation of a known type runs, then the latest outcome.
  util::Status lastOutcome = std::move(validated);
  // The text of the most recent failed installation: a later success must not make a task
  // with failed installations read as "completed".
  std::string lastFailure;
  std::string notRun;  // the installations a stop left out
  for (auto& o : outcomes) {
    if (o.stopped) {
      ++summary.Failed;
      notRun += (notRun.empty() ? "\"" : ", \"") + o.result.ID + "\"";
    } else if (o.failed) {
      ++summary.Failed;
      lastFailure = o.failure;
    } else {
      ++summary.Success;
    }
    if (o.ran) lastOutcome = std::move(*o.ran);
    report.InstallationsResults.push_back(std::move(o.result));
  }
  summary.DurationMs = msSince(clock, start);
  report.Summary = summary;
  report.Error = lastOutcome ? std::string() : lastOutcome.error().message();
  if (report.Error.empty() && summary.Failed > 0) report.Error = lastFailure;
  if (!notRun.empty()) {
    report.Error += (report.Error.empty() ? "" : "; ") + std::string("the agent was stopped before installation") +
                    (notRun.find(',') == std::string::npos ? " " : "s ") + notRun + " ran";
  }
  report.Error = headtail::Shorten(report.Error, kReportErrorHalf, kReportErrorHalf);
  return report;
}

}  // namespace

task::Report installAll(const context::Context& ctx, const config::CertificateConfig& entry,
                        const Downloaded& downloaded, const std::vector<types::Type>& table) {
  Installers installers{table, {}};
  for (const auto& r : table) installers.rules.push_back(r.keys);
  // Two installations that would write one file are refused before any installer runs.
  const auto shared = files::SharedFiles(entry.Installations, installers.rules);
  std::vector<Outcome> outcomes;
  for (std::size_t k = 0; k < entry.Installations.size(); ++k) {
    outcomes.push_back(installOne(ctx, entry.ID, entry.Installations[k], shared[k], downloaded, installers));
  }
  return summarize(std::move(outcomes), downloaded.validated, ctx.timer, downloaded.start);
}

task::Report RunInstalls(const context::Context& ctx, std::int64_t certificateId) {
  Downloaded downloaded;
  downloaded.start = ctx.timer.Now();
  task::Report report;
  auto cert = certificates_api::Download(certificateId);
  if (!cert) {
    report.Error = cert.error().message();
    return report;
  }
  certificates::Print(*cert);
  downloaded.validated = certificates::ValidateFiles(cert->Files);
  // Storing goes on file by file; what it could not store is said where it is needed.
  const paths::Folders folders = paths::FoldersOf(cert->CommonName, cert->ID);
  store::NotStored notStored;
  (void)store::StorePrivateKey(*cert, folders, &notStored);
  (void)store::StoreCertificate(*cert, folders, &notStored);
  downloaded.location = store::GetLocation(folders);
  downloaded.location.Absent = std::move(notStored);
  const config::CertificateConfig* entry = config::GetCertificateConfig(certificateId);
  if (!entry) {
    report.Error = "certificate configuration not found (cert ID = " + std::to_string(certificateId) + ")";
    return report;
  }
  context::Context named = ctx;
  named.task.commonName = cert->CommonName;
  downloaded.content = checkContent(cert->Files, downloaded.location);
  return installAll(named, *entry, downloaded, types::Table());
}

}  // namespace manager
