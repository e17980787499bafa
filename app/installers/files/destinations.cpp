// Which destinations the file installers may replace: one file per key and per installation,
// reached through no link that another account could move, and replaceable without harm.
#include <algorithm>
#include <filesystem>

#include "app/installers/files/files_internal.hpp"
#include "util/fileattr.hpp"
#include "util/text.hpp"
#include "util/utf8path.hpp"

namespace files {
namespace {

// Config keys whose file receives the private key.
bool holdsKey(std::string_view key) {
  const Destination* d = DestinationOf(key);
  return d && HoldsKey(d->source);
}

// Return the path that names the same file as `path` for every path that does: links resolved,
// "." and ".." gone (a part that does not exist yet stays as written).
std::string identity(const std::string& path) {
  std::error_code ec;
  auto p = utf8path::ToPath(path);
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  return utf8path::ToText(ec ? p.lexically_normal() : resolved);
}

std::string hint(std::string_view a, std::string_view b) {
  if (holdsKey(a) == holdsKey(b)) return "";
  return "; one PEM file holding the full chain and the key is combined_path (type files)";
}

}  // namespace

std::optional<std::string> DestinationProblem(const std::string& path) {
  if (auto st = fileattr::CheckLinkOwners(path); !st) return st.error().message();
  if (auto st = fileattr::CheckReplaceable(path); !st) return st.error().message();
  return std::nullopt;
}

std::optional<Refusal> SameFile(const std::vector<Named>& given) {
  // In the order of the key names, so that the installer and `check` name the same one of two.
  std::vector<Named> files = given;
  std::sort(files.begin(), files.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(identity(f.path));
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = 0; j < files.size(); ++j) {
      if (j == i || ids[j] != ids[i]) continue;
      return Refusal{files[i].key, files[i].path,
                     files[j].key + " names the same file (" + ids[i] + ")" + hint(files[i].key, files[j].key)};
    }
  }
  return std::nullopt;
}

std::vector<std::optional<Refusal>> SharedFiles(const std::vector<config::Installation>& installations,
                                                const config::TypeRules& rules) {
  struct Written {
    size_t installation;
    Named file;
    std::string id;
  };
  std::vector<Written> all;
  for (size_t i = 0; i < installations.size(); ++i) {
    for (auto& f : config::Destinations(rules, installations[i])) {
      std::string id = identity(f.path);
      all.push_back({i, std::move(f), std::move(id)});
    }
  }
  std::vector<std::optional<Refusal>> refused(installations.size());
  for (const auto& a : all) {
    if (refused[a.installation]) continue;
    for (const auto& b : all) {
      if (b.installation == a.installation || b.id != a.id) continue;
      refused[a.installation] =
          Refusal{a.file.key, a.file.path,
                  "installation \"" + text::Visible(installations[b.installation].ID) +
                      "\" writes the same file with its " + b.file.key + hint(a.file.key, b.file.key)};
      break;
    }
  }
  return refused;
}

util::Error Refused(const Refusal& r) { return util::Error("refusing " + r.key + " " + r.path + ": " + r.reason); }

util::Status CheckDestinations(const std::vector<Named>& files) {
  for (const auto& f : files) {
    if (auto problem = DestinationProblem(f.path)) return util::Fail(Refused({f.key, f.path, *problem}));
  }
  if (auto same = SameFile(files)) return util::Fail(Refused(*same));
  return {};
}

}  // namespace files
