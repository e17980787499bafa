// PKCS#12 files for Java servers: the key and the full chain, encrypted under a password that
// config/.env or the environment holds and that no command line, message or log ever shows.
#include <algorithm>

#include "app/installers/files/files_internal.hpp"
#include "app/openssl/openssl.hpp"
#include "util/envvar.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/pem.hpp"
#include "util/text.hpp"

namespace files {
namespace {

bool isVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Return the PKCS#12 file openssl makes for installation `inst` at the temporary path `built`.
util::Result<std::string> make(const config::Installation& inst, const store::StoreLocation& location,
                               const Runner& run, const std::string& built) {
  const std::string variable = inst.Get("pkcs12_password_env");
  if (auto problem = VariableProblem(variable)) return util::Fail("pkcs12_password_env " + *problem);
  std::string alias = inst.Get("pkcs12_alias");
  if (alias.empty()) alias = kDefaultPkcs12Alias;
  auto made = run(runner::DefaultCommandTimeout, openssl::Program(),
                  Pkcs12Arguments(location.PrivateKeyFile, location.FullChainFile, alias, variable, built));
  if (!made.status) {
    return util::Fail(util::Error(
        "openssl could not make the PKCS#12 file: " + made.status.error().message() + LastLines(made.output),
        made.status.error()));
  }
  std::string der;
  TRY_ASSIGN(der, fs::ReadFile(built));
  // openssl reports success even when a full disk cut its output short.
  if (!pem::WholeSequence(der)) {
    std::string text = "openssl wrote an incomplete PKCS#12 file (" + std::to_string(der.size()) + " bytes)";
    if (auto free = fs::FreeSpace(built)) text += ", " + std::to_string(*free) + " bytes free on its disk";
    return util::Fail(text);
  }
  return der;
}

}  // namespace

std::optional<std::string> VariableProblem(std::string_view name) {
  if (!isVariableName(name)) {
    std::string problem = "\"";
    problem += text::Visible(name);
    problem += "\" is not the name of a variable";
    return problem;
  }
  const auto value = envvar::Lookup(std::string(name));
  if (!value) return "names " + std::string(name) + ", which neither config/.env nor the agent's environment sets";
  if (value->empty()) return "names " + std::string(name) + ", which is set to empty text";
  return std::nullopt;
}

std::vector<std::string> Pkcs12Arguments(const std::string& keyFile, const std::string& fullChainFile,
                                         const std::string& alias, const std::string& passwordVariable,
                                         const std::string& out) {
  return {"pkcs12",  "-export",     "-in",      fullChainFile, "-inkey",   keyFile,
          "-name",   alias,         "-out",     out,           "-passout", "env:" + passwordVariable,
          "-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC", "-macalg",  "sha256"};
}

util::Status MakeKeystores(Plan& plan, const config::Installation& inst, const store::StoreLocation& location,
                           const Runner& run) {
  for (auto& p : plan.files) {
    if (p.d->source != Source::pkcs12) continue;
    // Made in the agent's own folder, which only its account can open, and read from there: the
    // destination receives it as it receives every file.
    const std::string built = fs::TempBeside(location.PFXFile);
    auto made = make(inst, location, run, built);
    if (auto removed = fs::RemoveFile(built); !removed) out::Warning(removed.error().message());
    if (!made) return util::Fail(util::Wrap(p.d->step, made.error()));
    p.content = std::move(*made);
  }
  return {};
}

}  // namespace files
