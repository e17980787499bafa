#include "util/trust.hpp"

#include <filesystem>

#include "util/fs.hpp"
#include "util/utf8path.hpp"

namespace trust {

util::Result<std::vector<Finding>> CheckTree(const std::string& root, std::size_t limit) {
  std::vector<Finding> found;
  bool exists = false;
  TRY_ASSIGN(exists, fs::Stat(root));
  if (!exists) return found;
  std::string resolved;
  TRY_ASSIGN(resolved, fs::Resolved(root));
  // The link itself (a folder's entry that another account owns could be pointed elsewhere),
  // then what it leads to and everything below.
  std::vector<std::string> folders;
  if (resolved != fs::Clean(root)) folders.push_back(root);
  for (auto& f : fs::FoldersBelow(resolved)) folders.push_back(std::move(f));
  for (const auto& folder : folders) {
    std::optional<Finding> finding;
    TRY_ASSIGN(finding, Check(folder, Sticky::refuse));
    if (!finding) continue;
    found.push_back(std::move(*finding));
    if (found.size() >= limit) break;
  }
  return found;
}

util::Result<std::optional<Finding>> CheckChain(const std::string& path, const std::string& top) {
  std::optional<Finding> finding;
  TRY_ASSIGN(finding, Check(path, Sticky::refuse));
  if (finding) return finding;
  std::string folder;
  TRY_ASSIGN(folder, fs::Resolved(utf8path::ToText(utf8path::ToPath(path).parent_path())));
  std::string last;
  TRY_ASSIGN(last, fs::Resolved(top));
  const auto below = [](const std::string& inner, const std::string& outer) {
    auto rel = utf8path::ToPath(inner).lexically_relative(utf8path::ToPath(outer));
    return !rel.empty() && *rel.begin() != "..";
  };
  // Inside the agent's folders nothing may be open to others; above them (a link led elsewhere)
  // a shared folder such as /tmp is fine where it keeps each account's entries to that account.
  const bool inside = below(folder, last);
  for (auto at = utf8path::ToPath(folder);;) {
    TRY_ASSIGN(finding, Check(utf8path::ToText(at), inside ? Sticky::refuse : Sticky::allow));
    if (finding) return finding;
    if (inside && utf8path::ToText(at) == last) return std::optional<Finding>();
    auto up = at.parent_path();
    if (up == at || up.empty()) return std::optional<Finding>();
    at = up;
  }
}

}  // namespace trust
