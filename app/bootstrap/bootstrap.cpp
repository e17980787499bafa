#include "app/bootstrap/bootstrap.hpp"

#include <exception>
#include <optional>
#include <string>

#include "app/config/config.hpp"
#include "app/httpclient/httpclient.hpp"
#include "app/installers/types/types.hpp"
#include "app/metrics/metrics.hpp"
#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/settings/settings.hpp"
#include "util/acl.hpp"
#include "util/exepath.hpp"
#include "util/out.hpp"
#include "util/trust.hpp"
#include "util/utf8path.hpp"

namespace bootstrap {

util::Status InitBaseDir() {
  std::string exe;
  TRY_ASSIGN(exe, exepath::Get());
  paths::Init(utf8path::ToText(utf8path::ToPath(exe).parent_path()));
  return {};
}

std::optional<std::string> EnvFileExposed() {
  auto readable = acl::ReadableByOthers(paths::Env());
  if (!readable || !*readable) return std::nullopt;
  return paths::Env() + " can be read by other users; it holds the agent token";
}

std::vector<std::string> DataFolderProblems() {
  constexpr std::size_t kShown = 10;
  auto found = trust::CheckTree(paths::Data(), kShown + 1);
  if (!found) return {"cannot tell who may change " + paths::Data() + ": " + found.error().message()};
  std::vector<std::string> lines;
  for (const auto& f : *found) {
    if (lines.size() == kShown) {
      lines.push_back("(and more: fix these and run check again)");
      break;
    }
    lines.push_back(f.problem + ": another account could steer what the agent does; run: " + f.remedy);
  }
  return lines;
}

namespace {

// Folders made by an older version inherit the installation folder's rights, which let every
// user read; from now on only the service account and administrators open them.
void protectFolders() {
  for (const std::string& dir : {paths::Data(), paths::Logs()}) {
    auto changed = acl::Protect(dir);
    if (!changed) {
      out::Line("Error protecting " + dir + ": " + changed.error().message());
    } else if (*changed) {
      out::Line("Access to " + dir + " is now limited to SYSTEM and Administrators (other users could open it)");
    }
  }
}

std::unexpected<Failure> fail(util::Error error, LineStyle style = LineStyle::plain) {
  return std::unexpected<Failure>(Failure{std::move(error), style});
}

std::expected<void, Failure> init() {
  if (auto st = InitBaseDir(); !st) return fail(st.error());
  protectFolders();
  // Before anything below data/ is obeyed: the journals, the task records, the kept reports.
  if (auto problems = DataFolderProblems(); !problems.empty()) {
    std::string all = "refusing to start: ";
    for (const auto& p : problems) all += (&p == &problems.front() ? "" : "\n") + p;
    return fail(util::Error(all));
  }
  if (auto st = config::Load(); !st) return fail(st.error(), LineStyle::dated);
  if (auto exposed = EnvFileExposed()) out::Warning(*exposed);
  openssl::PrepareBundled();
  if (auto st = config::SetCertificatesFromYamlFile(paths::CertConfigYaml(), types::Rules()); !st)
    return fail(st.error());
  for (const auto& line : metrics::UnreadableIds(config::Certificates())) out::Warning(line);
  httpclient::SetDefault(httpclient::New(settings::ApiToken()));
  return {};
}

}  // namespace

std::expected<void, Failure> Init() {
  // The loaders turn running out of memory into their own errors; this catches what is left,
  // so that start-up still ends in the orderly way and never in an abort.
  try {
    return init();
  } catch (const std::exception& e) {
    return fail(util::Error(std::string("start-up failed: ") + e.what()));
  }
}

void WriteFailure(const Failure& failure) {
  if (failure.style == LineStyle::dated) {
    out::LogLine(failure.error.message(), out::Level::error);
  } else {
    out::ErrLine(failure.error.message());
  }
}

}  // namespace bootstrap
