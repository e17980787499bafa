/*
 * Judges installations for the check command, only reading and never writing. InstallationProblems
 * checks an installation against its type's rule: a known type, the host's platform, flag values,
 * and required or restricted keys. TargetProblems then tests each set key against this host by its
 * kind, and looks for files that two keys, or two installations of one certificate, both write.
 * FirstProgram feeds the command check with the program to find on the PATH.
 */
#include "app/check/targets.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/installers/files/files.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/installers/types/types.hpp"
#include "app/runner/runner.hpp"
#include "util/certstore.hpp"
#include "util/folder.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/utf8path.hpp"

namespace check {
namespace {

// A word like NAME=value, with a non-empty name of letters, digits and underscores that does not
// begin with a digit: "FOO=1" is one, "1A=x" and "=x" are not.
bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  auto nameChar = [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return (word[0] < '0' || word[0] > '9') && std::all_of(word.begin(), word.begin() + eq, nameChar);
}

// A bare file name has no parent path, so the folder tried is ".": "cert.pem" is judged by whether
// a file can be made in the working directory.
std::optional<std::string> destinationProblem(const std::string& path) {
  std::error_code ec;
  const auto p = utf8path::ToPath(path);
  if (std::filesystem::is_directory(p, ec)) return "is a folder, not a file";
  const std::string dir = p.has_parent_path() ? utf8path::ToText(p.parent_path()) : std::string(".");
  if (auto st = folder::CanCreateIn(dir); !st) return "folder " + text::Visible(dir) + " " + st.error().message();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FirstProgram(std::string_view command) {
  // Spaces and tabs both separate words and empty pieces are dropped, so "LANG=C  openssl x509"
  // gives LANG=C, openssl, x509, and the result is "openssl".
  std::vector<std::string> words;
  for (auto& w : text::Split(command, ' ')) {
    for (auto& piece : text::Split(w, '\t')) {
      if (!piece.empty()) words.push_back(piece);
    }
  }
  auto it = std::find_if_not(words.begin(), words.end(), isAssignment);
  // An empty command, or one made only of assignments, names no program.
  if (it == words.end()) return std::nullopt;
  const std::string& word = *it;
  // Quoting and expansions of sh, and of cmd.exe ("%VAR%", "^").
  if (word.find_first_of("'\"\\$`()<>;&|*?[]~#={}%^\n\r") != std::string::npos) return std::nullopt;
  if (process::ShellBuiltIn(word)) return std::nullopt;
  // "bin/tool" depends on the working directory and is not judged; "/usr/bin/tool" and bare names
  // go on to LookPath.
  if (word.find('/') != std::string::npos && word[0] != '/') return std::nullopt;
  return word;
}

std::vector<std::string> TargetProblems(const config::Installation& inst,
                                        const std::vector<config::Installation>& siblings) {
  std::vector<std::string> problems;
  auto refused = [&](const files::Refusal& r) {
    problems.push_back('"' + r.key + "\" " + text::Visible(r.path) + ": " + r.reason);
  };
  // An unknown type has no rule, so no key is judged here and SameFile is skipped;
  // InstallationProblems reports the type.
  const config::TypeRule* rule = config::RuleFor(types::Rules(), inst.Type);
  for (const auto& key : rule ? rule->keys : std::vector<config::Key>{}) {
    const std::string value = inst.Get(std::string(key.name));
    // Empty values are skipped: a missing key is InstallationProblems' line, not this one.
    if (value.empty()) continue;
    const auto kind = key.kind;
    const std::string name = '"' + std::string(key.name) + '"';
    if (kind == config::KeyKind::destination) {
      // Both checks run, so one destination can give two lines.
      if (auto p = destinationProblem(value)) problems.push_back(name + " " + text::Visible(value) + ": " + *p);
      if (auto p = files::DestinationProblem(value)) problems.push_back(name + " " + text::Visible(value) + ": " + *p);
    } else if (kind == config::KeyKind::address) {
      if (auto p = files::AddressProblem(value)) problems.push_back(name + " " + text::Visible(value) + " " + *p);
    } else if (kind == config::KeyKind::seconds) {
      if (auto t = runner::ParseTimeout(value); !t) problems.push_back(name + " " + text::Visible(t.error().message()));
    } else if (kind == config::KeyKind::variable) {
      // Never the value: it is a secret.
      if (auto p = files::VariableProblem(value)) problems.push_back(name + " " + *p);
    } else if (kind == config::KeyKind::command) {
      auto program = FirstProgram(value);
      // When the shell decides what runs, there is nothing to look up.
      if (!program) continue;
      if (auto found = process::LookPath(*program); !found) {
        problems.push_back(name + " cannot start: " + text::Visible(found.error().message()));
      }
    }
  }
  if (rule) {
    if (auto same = files::SameFile(config::Destinations(*rule, inst))) refused(*same);
  }
  // Against the certificate's other installations: `inst` is one of `siblings`.
  const auto shared = files::SharedFiles(siblings, types::Rules());
  // SharedFiles answers by index into `siblings`; matching by address means `inst` must be the
  // element itself, since a copy matches none and gets no shared-file line.
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (&siblings[i] == &inst && shared[i]) refused(*shared[i]);
  }
  return problems;
}

std::vector<std::string> InstallationProblems(const config::TypeRules& rules, const config::Installation& inst) {
  const config::TypeRule* rule = config::RuleFor(rules, inst.Type);
  // An unknown type gives this one line and no other checks.
  if (!rule) {
    std::string problem = "unknown installer type \"" + text::Visible(inst.Type) + "\"";
    std::vector<std::string_view> types;
    for (const auto& r : rules) types.push_back(r.type);
    if (auto near = config::NearestKey(inst.Type, types)) problem += " (did you mean \"" + std::string(*near) + "\"?)";
    return {problem};
  }
  // On a host without the certificate store, a Windows-only type gives only this line.
  if (rule->windowsOnly && !certstore::Available()) {
    return {"installer type \"" + std::string(rule->type) + "\" works on Windows only"};
  }
  const config::MissingKeys missing = config::Missing(*rule, inst);
  std::vector<std::string> problems;
  // A flag is judged only when the type reads it, and every Windows-only type counts as reading
  // both; machine::Flag with default false returns an error for a value it cannot take.
  for (const char* flag : {"remove_previous", "restart"}) {
    const bool takes = rule->windowsOnly || std::any_of(rule->keys.begin(), rule->keys.end(),
                                                        [&](const config::Key& k) { return k.name == flag; });
    if (!takes) continue;
    if (auto v = machine::Flag(inst, flag, false); !v) problems.push_back(v.error().message());
  }
  for (auto key : missing.always) problems.push_back("missing \"" + std::string(key) + "\"");
  if (!missing.oneOf.empty()) {
    std::string names;
    // The names are joined with commas: keys a and b give `missing one of "a", "b"`.
    for (auto key : missing.oneOf) names += (names.empty() ? "\"" : ", \"") + std::string(key) + "\"";
    problems.push_back("missing one of " + names);
  }
  for (auto key : missing.unlessAlternative) {
    problems.push_back("missing \"" + std::string(key) + "\" (needed without \"" + std::string(rule->alternative) +
                       "\")");
  }
  for (const config::Key* key : config::WrongValues(*rule, inst)) {
    problems.push_back('"' + std::string(key->name) + "\" " + text::Visible(inst.Get(std::string(key->name))) +
                       ": it takes " + config::TakenValues(*key));
  }
  for (const config::Key* key : missing.withKey) {
    problems.push_back("missing \"" + std::string(key->name) + "\" (needed with \"" + std::string(key->with) + "\")");
  }
  return problems;
}

}  // namespace check
